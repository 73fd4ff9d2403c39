/*
 * Takes a request through its layers and picks the handler for its path. `handle` answers
 * preflights itself, gives the token check a callback into `dispatch`, and puts the cross-origin
 * headers on the reply that comes back. `dispatch` compares the target with the patterns through
 * `match`, which works on the segments cut by `split_path`, and awaits the handler of the best
 * match. The table does not change after construction, so one const `Router` can be shared by many
 * connections.
 */
#include "server/router.hpp"

#include <optional>

#include "server/auth.hpp"
#include "server/command_handler.hpp"
#include "server/cors.hpp"
#include "server/main_socket.hpp"
#include "server/resize_handler.hpp"
#include "server/session_handler.hpp"
#include "server/session_socket.hpp"

namespace vemlar::server {

namespace {

// Both socket paths serve the route table and `is_websocket_path`, so the two cannot drift apart.
constexpr std::string_view main_socket_path = "/ws";
constexpr std::string_view session_socket_path = "/ws/session/{session_id}";

// Cuts off the query first and keeps empty segments: "/resize/a1?x=2" gives "resize" and "a1",
// while "/session/" gives "session" and an empty one. A target without a leading slash gives no
// segments. The views point into `target`, which has to outlive them.
std::vector<std::string_view> split_path(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    std::vector<std::string_view> segments;
    if (path.empty() || path.front() != '/') return segments;
    path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

bool is_param(std::string_view segment) { return segment.size() > 2 && segment.front() == '{' && segment.back() == '}'; }

// The parameters of `pattern` when it matches `target`, plus how specific the match is:
// a static segment outranks a parameter at the same place, earlier places first.
struct Match {
    std::vector<PathParam> params;
    std::vector<bool> static_segments;
};

// The segment counts must agree, so "/session/" does not match "/session". Parameter values are
// copied exactly as they stand in the target, without any decoding.
std::optional<Match> match(std::string_view pattern, std::string_view target) {
    const auto want = split_path(pattern), got = split_path(target);
    if (want.size() != got.size() || got.empty()) return std::nullopt;
    Match result;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (is_param(want[i])) {
            if (got[i].empty()) return std::nullopt;
            result.params.push_back({std::string(want[i].substr(1, want[i].size() - 2)), std::string(got[i])});
            result.static_segments.push_back(false);
        } else {
            if (want[i] != got[i]) return std::nullopt;
            result.static_segments.push_back(true);
        }
    }
    return result;
}

// A plain response takes the headers at once, replacing fields of the same name; an upgrade has no
// response yet, so they are kept in it for later.
void add_headers(Reply& reply, std::vector<std::pair<http::field, std::string>> headers) {
    if (auto* response = std::get_if<Response>(&reply)) {
        for (auto& [name, value] : headers) response->set(name, value);
    } else {
        auto& upgrade = std::get<Upgrade>(reply);
        for (auto& header : headers) upgrade.extra_headers.push_back(std::move(header));
    }
}

}  // namespace

bool is_websocket_path(std::string_view target) {
    return match(main_socket_path, target).has_value() || match(session_socket_path, target).has_value();
}

Router::Router(ServerState state, std::vector<Route> routes) : state_(std::move(state)), routes_(std::move(routes)) {}

asio::awaitable<Reply> Router::handle(Request& request) const {
    // Browsers send a preflight without credentials, so it has to be answered ahead of the token
    // check.
    if (request.message.method() == http::verb::options) co_return preflight_response(request.message);
    Reply reply;
    try {
        reply = co_await auth_middleware(state_, request, [this](Request& r) { return dispatch(r); });
    } catch (const std::exception&) {
        reply = empty_response(http::status::internal_server_error);
    }
    // Done after the catch so that refusals and the 500 carry these headers too; without them a
    // browser keeps the reply from the calling page.
    add_headers(reply, cors_headers(request.message));
    co_return reply;
}

bool Router::shows_token(const Request& request) const {
    return server::shows_token(request, state_.access_token);
}

asio::awaitable<Reply> Router::dispatch(Request& request) const {
    const Route* best = nullptr;
    std::optional<Match> best_match;
    for (const auto& route : routes_) {
        auto found = match(route.pattern, request.message.target());
        // Vectors of bool compare from the front with true above false. "/ws/session/start" fits
        // the session socket as {true, true, false} and the start route as {false, false, true},
        // so the socket route wins. The path alone decides and the method is checked afterwards,
        // so a POST to that target gets 405.
        if (found && (!best_match || found->static_segments > best_match->static_segments)) {
            best = &route;
            best_match = std::move(found);
        }
    }
    if (!best) co_return empty_response(http::status::not_found);
    const auto method = request.message.method();
    // A GET route answers HEAD too (the connection then sends the header alone); over
    // HTTP/2 a WebSocket opens with CONNECT on its GET route.
    const bool http2_socket = method == http::verb::connect && request.message.version() == http2_version &&
                              is_websocket_path(request.message.target());
    const bool allowed = best->method == method || (best->method == http::verb::get && method == http::verb::head) ||
                         (best->method == http::verb::get && http2_socket);
    if (!allowed) co_return empty_response(http::status::method_not_allowed);
    request.params = std::move(best_match->params);
    co_return co_await best->handler(state_, request);
}

std::shared_ptr<const Router> build_router(ServerState state) {
    // Registration order matters only for readers; matching prefers static segments.
    // The start route "/{command}/{session_id}/start" (POST, `start_command`) is the
    // one line that goes between "/session" and "/resize/{session_id}".
    return std::make_shared<const Router>(std::move(state), std::vector<Route>{
        {http::verb::get, main_socket_path, main_socket_upgrade},
        {http::verb::get, session_socket_path, session_socket_upgrade},
        {http::verb::post, "/session", create_session},
        {http::verb::post, "/{command}/{session_id}/start", start_command},
        {http::verb::post, "/resize/{session_id}", resize_session},
    });
}

}  // namespace vemlar::server
