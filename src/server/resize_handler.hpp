#pragma once
// POST "/resize/{session_id}": queue a new terminal size for the session's run.
#include "server/http_types.hpp"
#include "server/state.hpp"

namespace vemlar::server {

asio::awaitable<Reply> resize_session(ServerState state, Request& request);

}  // namespace vemlar::server
