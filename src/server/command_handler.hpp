#pragma once
// POST "/{command}/{session_id}/start": start a shell or a tool command in a
// session's terminal.
#include <string>

#include "server/http_types.hpp"
#include "server/state.hpp"

namespace vemlar::server {

asio::awaitable<Reply> start_command(ServerState state, Request& request);

// The stored `wsl_distro` when it is text, else "Ubuntu"; read afresh each time.
std::string wsl_distribution(const desktop::AppHandle& app);

}  // namespace vemlar::server
