#include "desktop/runtime.hpp"

#include <algorithm>

namespace vemlar::desktop {

Runtime::Runtime(unsigned workers) : work_(context_.get_executor()) {
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
    work_.reset();
    context_.stop();
    for (auto& t : workers_) t.join();
}

Runtime& Runtime::shared() {
    // Leaked on purpose: detached tasks and the blocking pool may still use it
    // while static destructors run at exit.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

void Runtime::spawn_blocking(std::function<void()> job) {
    std::thread(std::move(job)).detach();
}

}  // namespace vemlar::desktop
