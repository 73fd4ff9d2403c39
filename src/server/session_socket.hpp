#pragma once
// The terminal stream of one session on GET "/ws/session/{session_id}".
#include <string>

#include "server/http_types.hpp"
#include "server/state.hpp"

namespace vemlar::server {

asio::awaitable<Reply> session_socket_upgrade(ServerState state, Request& request);

// Attaches the socket's queue as the session's `output_tx`, runs writer and reader,
// then detaches.
asio::awaitable<void> handle_session_socket(WebSocketPtr socket, ServerState state, std::string session_id);

// Hands the payload of every Text and Binary frame to the session's `input_tx`.
asio::awaitable<void> forward_session_input(WebSocketPtr socket, Sessions sessions, std::string session_id);

}  // namespace vemlar::server
