/*
 * Runs one callable on a fresh pthread and blocks the caller until it has ended. The job sits on
 * the caller's stack and is shared by pointer: the new thread writes the outcome, and the join
 * keeps the job alive long enough and makes that write visible before it is read. Exceptions
 * become error texts inside the thread, so a failure reaches the caller as a value.
 */
#include "desktop/named_thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include <pthread.h>

namespace vemlar::desktop {

namespace {

struct Job {
    std::string name;
    std::function<std::expected<void, std::string>()> work;
    std::expected<void, std::string> outcome;
};

void report(const Job& job, const std::string& failure) {
    std::fprintf(stderr, "thread '%s' failed: %s\n", job.name.c_str(), failure.c_str());
}

void* thread_main(void* data) {
    auto& job = *static_cast<Job*>(data);
    ::pthread_setname_np(::pthread_self(), job.name.c_str());
    try {
        // `outcome` starts as a success; when the work throws, this assignment never happens and a
        // handler below has to store the failure.
        job.outcome = job.work();
        if (!job.outcome) report(job, job.outcome.error());
    } catch (const std::bad_alloc&) {
        // Nothing is unwound or handed back: the process ends here.
        std::fprintf(stderr, "memory allocation failed on thread '%s'\n", job.name.c_str());
        std::abort();
    } catch (const std::exception& e) {
        job.outcome = std::unexpected(std::string(e.what()));
        report(job, e.what());
    } catch (...) {
        job.outcome = std::unexpected(std::string("unknown failure"));
        report(job, "unknown failure");
    }
    return nullptr;
}

}  // namespace

std::expected<void, ThreadError> run_named_thread(const std::string& name, std::size_t stack_size,
                                                  std::function<std::expected<void, std::string>()> work) {
    Job job{name, std::move(work), {}};
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    int rc = ::pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread;
    if (rc == 0) rc = ::pthread_create(&thread, &attr, thread_main, &job);
    ::pthread_attr_destroy(&attr);
    // The pthread calls return the error number instead of setting errno. A refused stack size
    // skips the creation, so no thread exists to join here.
    if (rc != 0) return std::unexpected(ThreadError{false, std::strerror(rc)});
    ::pthread_join(thread, nullptr);
    if (!job.outcome) return std::unexpected(ThreadError{true, std::move(job.outcome.error())});
    return {};
}

}  // namespace vemlar::desktop
