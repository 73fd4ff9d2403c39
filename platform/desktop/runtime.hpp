#pragma once
// The one shared multi-threaded asynchronous runtime: an Asio io_context run by a
// fixed set of worker threads, plus a blocking pool for work that must not hold a
// worker (one thread per job, as many as are asked for).
//
// Network connections get contexts of their own, each run by a single thread:
// a connection's reader, writer and the pumps that feed it then hand work to
// each other without waking threads across the pool, which is what bulk terminal
// output spends its time on otherwise. Nothing that blocks runs there.
#include <atomic>
#include <functional>
#include <memory>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vemlar::desktop {

namespace asio = boost::asio;

class Runtime {
public:
    // `workers` threads for tasks (0: one per core) and `connection_threads`
    // single-threaded connection contexts (0: a quarter of the cores, at least one).
    explicit Runtime(unsigned workers = 0, unsigned connection_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process-wide runtime, started on first use and never stopped: tasks
    // detached on it may outlive every caller.
    static Runtime& shared();

    asio::io_context& context() { return context_; }
    asio::any_io_executor executor() { return context_.get_executor(); }

    // A single-threaded context for the next connection, taken in turn.
    asio::any_io_executor connection_executor();

    // The runtime whose thread calls this, if any.
    static Runtime* current();

    // Starts a task nobody waits for.
    void spawn(asio::awaitable<void> task) { asio::co_spawn(context_, std::move(task), asio::detached); }

    // Runs `job` on a thread of the blocking pool; nobody waits for it.
    void spawn_blocking(std::function<void()> job);

    // Runs `task` on the runtime and waits for its result from a plain thread
    // (never call it from one of the runtime's own threads).
    template <typename T>
    T block_on(asio::awaitable<T> task) {
        return asio::co_spawn(context_, std::move(task), asio::use_future).get();
    }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;

    struct ConnectionContext {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<ConnectionContext>> connection_contexts_;
    std::atomic<unsigned> next_connection_{0};
};

}  // namespace vemlar::desktop
