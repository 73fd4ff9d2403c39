#pragma once
// One accepted TCP connection, from its first bytes to its end.
#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "server/router.hpp"
#include "server/unauthenticated.hpp"

namespace vemlar::server {

// How long a connection may wait for a whole request head: from its accept, and
// from its previous answer when kept alive. A client that will send no further
// request gets as long to close its side.
inline constexpr auto request_head_limit = std::chrono::seconds(30);

using UnauthenticatedEntry = std::unique_ptr<UnauthenticatedConnections::Entry>;

// Chooses the protocol the client speaks and serves the connection with it.
// `unauthenticated` is the connection's place among those without the token.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                                       UnauthenticatedEntry unauthenticated);

// HTTP/1.1 with keep-alive; `buffer` holds bytes already read from the socket, and
// the first request head must be whole by `head_deadline`. When the read that filled
// `buffer` met the client's end, `ended` is that end, and the socket is not read
// again. A request a handler upgrades turns the connection into a WebSocket, which
// has no time limit: it has shown the token.
asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
                                  std::shared_ptr<const Router> router, UnauthenticatedEntry unauthenticated,
                                  std::chrono::steady_clock::time_point head_deadline,
                                  boost::system::error_code ended);

// Runs `task` unless the deadline or `limit` passes first, which cancels it; false then.
asio::awaitable<bool> within(std::chrono::steady_clock::time_point deadline, asio::awaitable<void> task);
asio::awaitable<bool> within(std::chrono::steady_clock::duration limit, asio::awaitable<void> task);

// Half-closes, then reads what the client still sends (a body nobody wanted) until
// it closes too, so that it can finish its upload and read the answer rather than
// meet a reset.
asio::awaitable<void> close_gracefully(asio::ip::tcp::socket& socket);

}  // namespace vemlar::server
