#pragma once
// Awaiting work that blocks (transfers, process runs) from a task: the work
// runs on the runtime's blocking pool, and the task resumes on its own
// executor with the result, holding no worker meanwhile.
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/runtime.hpp"

namespace vemlar::commands {

using Outcome = std::expected<void, std::string>;

inline boost::asio::awaitable<Outcome> on_blocking_pool(std::function<Outcome()> job) {
    namespace asio = boost::asio;
    auto initiate = [job = std::move(job)](auto handler) mutable {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        desktop::Runtime::shared().spawn_blocking([job = std::move(job), resume]() mutable {
            Outcome outcome;
            try {
                outcome = job();
            } catch (const std::exception& failure) {
                outcome = std::unexpected(std::string(failure.what()));
            }
            auto executor = asio::get_associated_executor(*resume);
            asio::post(executor, [resume, outcome = std::move(outcome)]() mutable {
                std::move (*resume)(std::move(outcome));
            });
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(std::move(initiate),
                                                                                         asio::use_awaitable);
}

}  // namespace vemlar::commands
