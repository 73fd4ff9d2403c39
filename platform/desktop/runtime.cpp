/*
 * Starts the runtime's threads, hands out its executors and stops it again. The workers share one
 * context, while each connection thread runs its own, and work guards keep both kinds running when
 * idle.
 */
#include "desktop/runtime.hpp"

#include <algorithm>

namespace vemlar::desktop {
namespace {

// Set first thing on the threads a Runtime starts for its contexts; it stays null elsewhere,
// including in blocking jobs.
thread_local Runtime* this_threads_runtime = nullptr;

}  // namespace

Runtime::Runtime(unsigned workers, unsigned connection_threads) : work_(context_.get_executor()) {
    // hardware_concurrency() may return 0. By default 16 cores give 16 workers and 4 connection
    // threads, and 2 cores give 2 and 1.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (workers == 0) workers = std::max(2u, cores);
    if (connection_threads == 0) connection_threads = std::max(1u, cores / 4);
    connection_contexts_.reserve(connection_threads);
    for (unsigned i = 0; i < connection_threads; ++i) {
        auto& slot = connection_contexts_.emplace_back(std::make_unique<ConnectionContext>());
        slot->thread = std::thread([this, ctx = &slot->context] {
            this_threads_runtime = this;
            ctx->run();
        });
    }
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i)
        workers_.emplace_back([this] {
            this_threads_runtime = this;
            context_.run();
        });
}

Runtime::~Runtime() {
    work_.reset();
    // Tasks still waiting are not run; the joins wait for handlers already running.
    context_.stop();
    for (auto& t : workers_) t.join();
    for (auto& slot : connection_contexts_) {
        slot->work.reset();
        slot->context.stop();
        slot->thread.join();
    }
}

Runtime& Runtime::shared() {
    // Leaked on purpose: detached tasks and the blocking pool may still use it
    // while static destructors run at exit.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

asio::any_io_executor Runtime::connection_executor() {
    // Only distinct numbers matter here, so relaxed order is enough. With 4 contexts, turn 5 takes
    // the context at index 1.
    const unsigned turn = next_connection_.fetch_add(1, std::memory_order_relaxed);
    return connection_contexts_[turn % connection_contexts_.size()]->context.get_executor();
}

Runtime* Runtime::current() { return this_threads_runtime; }

void Runtime::spawn_blocking(std::function<void()> job) {
    // An exception that escapes the job ends the program.
    std::thread(std::move(job)).detach();
}

}  // namespace vemlar::desktop
