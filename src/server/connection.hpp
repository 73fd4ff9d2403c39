#pragma once
// One accepted TCP connection, from its first bytes to its end.
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "server/router.hpp"

namespace vemlar::server {

// Chooses the protocol the client speaks and serves the connection with it.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router);

// HTTP/1.1 with keep-alive; `buffer` holds bytes already read from the socket.
// A request a handler upgrades turns the connection into a WebSocket.
asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
                                  std::shared_ptr<const Router> router);

// Half-closes, then reads what the client still sends (a body nobody wanted) until
// it closes too, so that it can finish its upload and read the answer rather than
// meet a reset.
asio::awaitable<void> close_gracefully(asio::ip::tcp::socket& socket);

}  // namespace vemlar::server
