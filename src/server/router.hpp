#pragma once
// The route table of the local server and the path of a request through its
// layers: cross-origin layer, token check, routing, then the route's handler.
#include <memory>
#include <string_view>
#include <vector>

#include "server/http_types.hpp"
#include "server/state.hpp"

namespace vemlar::server {

using Handler = asio::awaitable<Reply> (*)(ServerState state, Request& request);

struct Route {
    http::verb method;
    // Segments in braces are parameters matching one non-empty segment.
    std::string_view pattern;
    Handler handler;
};

class Router {
public:
    Router(ServerState state, std::vector<Route> routes);

    // The whole chain for one request; never throws.
    asio::awaitable<Reply> handle(Request& request) const;

    // Whether `request` shows the token as the check in front of its route takes it.
    bool shows_token(const Request& request) const;

private:
    asio::awaitable<Reply> dispatch(Request& request) const;

    ServerState state_;
    std::vector<Route> routes_;
};

std::shared_ptr<const Router> build_router(ServerState state);

// True for the paths of the two WebSocket routes, whatever the method.
bool is_websocket_path(std::string_view target);

}  // namespace vemlar::server
