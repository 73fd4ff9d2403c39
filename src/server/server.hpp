#pragma once
// The local server's task: state, router, listener on "localhost", serving.
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "desktop/app_handle.hpp"
#include "server/state.hpp"

namespace vemlar::server {

// Serves until the process ends; ends early (after its diagnostic line) when the
// port cannot be bound or serving fails. Runs on the executor it is spawned on.
boost::asio::awaitable<void> start_server(desktop::AppHandle app_handle, std::string access_token,
                                          std::uint16_t port);

// The same start for callers that need to know when the server listens: binds
// "localhost:{port}", prints the listening line, leaves the serving to a detached
// task on the current executor and returns the bound address (or the bind error,
// after its line on standard error).
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::endpoint, std::string>> start_listening(
    ServerState state, std::uint16_t port);

}  // namespace vemlar::server
