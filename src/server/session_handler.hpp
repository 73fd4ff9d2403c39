#pragma once
// POST "/session": a new terminal session for a registered main connection.
#include "server/http_types.hpp"
#include "server/state.hpp"

namespace vemlar::server {

asio::awaitable<Reply> create_session(ServerState state, Request& request);

}  // namespace vemlar::server
