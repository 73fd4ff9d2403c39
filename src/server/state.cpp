/*
 * Creates both registries once for a server run; copies of the state share them through their
 * pointers, so a change made by one handler is seen by the others.
 */
#include "server/state.hpp"

namespace vemlar::server {

ServerState make_server_state(desktop::AppHandle app_handle, std::string access_token) {
    return ServerState{
        .access_token = std::move(access_token),
        .start_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
        .clients = std::make_shared<Registry<ClientEntry>>(),
        .sessions = std::make_shared<Registry<Session>>(),
        .app_handle = std::move(app_handle),
    };
}

}  // namespace vemlar::server
