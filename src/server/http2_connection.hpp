#pragma once
// HTTP/2 with prior knowledge (h2c) on a connection that opened with the HTTP/2
// connection preface: every stream goes through the same router as an HTTP/1.1
// request, and an extended CONNECT (RFC 8441) carries a WebSocket.
#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "server/connection.hpp"
#include "server/router.hpp"

namespace vemlar::server {

inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// `buffer` holds the bytes already read, the preface first. The connection stays
// among the unauthenticated ones until a stream shows the token, and is closed
// when it has answered nothing for the request head limit.
asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
                                  std::shared_ptr<const Router> router, UnauthenticatedEntry unauthenticated);

}  // namespace vemlar::server
