#pragma once
// What both WebSocket routes share: the upgrade checks, the subprotocol token,
// the writer task and the wait for the first of a connection's two tasks.
#include <optional>
#include <string_view>

#include "server/http_types.hpp"
#include "server/outgoing_message.hpp"
#include "server/queue.hpp"
#include "server/state.hpp"
#include "server/websocket_transport.hpp"

namespace vemlar::server {

// A WebSocket with the layer's limits (64 MiB per message, 16 MiB per frame) on its carrier.
WebSocketPtr open_websocket(WebSocketTransport transport);

// True for a request that asks for a WebSocket: over HTTP/1.1 an "upgrade" header
// naming websocket, over HTTP/2 an extended CONNECT naming it as ":protocol".
bool asks_for_websocket(const Request& request);

// The refusal of a request that cannot be upgraded, checked in a fixed order
// (method, "connection", "upgrade", key, version; over HTTP/2 method, ":protocol",
// version); empty when it can.
std::optional<Response> websocket_refusal(const Request& request);

// The first "sec-websocket-protocol" value must be the whole token, else 401 "Unauthorized".
std::optional<Response> subprotocol_refusal(const Request& request, std::string_view access_token);

// Writes queued messages in order, one flushed frame each, until the queue is
// closed and drained or a write fails; then refuses further sends.
asio::awaitable<void> pump_outgoing(WebSocketPtr socket, Receiver<OutgoingMessage> queue);

// Starts both tasks detached on `executor` and returns once the first of them has
// ended; the other goes on to its own end.
asio::awaitable<void> run_until_first_ends(asio::any_io_executor executor, asio::awaitable<void> first,
                                           asio::awaitable<void> second);

}  // namespace vemlar::server
