#pragma once
// Awaiting work that blocks (transfers, process runs) from a task: the work
// runs on the runtime's blocking pool, and the task resumes on its own
// executor with the result, holding no worker meanwhile.
//
// Pass the job as a named std::function moved in, never as a temporary built
// inside the awaited expression: g++ 12 destroys such temporaries twice.
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/runtime.hpp"

namespace vemlar::commands {

using Outcome = std::expected<void, std::string>;

inline boost::asio::awaitable<Outcome> on_blocking_pool(std::function<Outcome()> job) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    // Named too, for the same reason as the job: it carries the job.
    auto initiate = [job = std::move(job), executor](auto handler) mutable {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        desktop::Runtime::shared().spawn_blocking([job = std::move(job), waiting, executor]() mutable {
            Outcome outcome;
            try {
                outcome = job();
            } catch (const std::exception& failure) {
                outcome = std::unexpected(std::string(failure.what()));
            }
            // What the job holds is let go before the task resumes, so
            // nothing of it outlives the task on this thread.
            job = nullptr;
            asio::post(executor, [waiting, outcome = std::move(outcome)]() mutable {
                std::move (*waiting)(std::move(outcome));
            });
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(std::move(initiate),
                                                                                          asio::use_awaitable);
}

}  // namespace vemlar::commands
