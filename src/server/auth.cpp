/*
 * Decides whether a request may reach its route by comparing a header with the access token.
 * auth_middleware first lets socket upgrades through to their own check, then demands the token
 * from everything else. shows_token answers the same question for both kinds by choosing the
 * header that the route would read.
 */
#include "server/auth.hpp"

#include <boost/beast/core/string.hpp>
#include <sodium.h>

#include "server/router.hpp"
#include "server/websocket.hpp"

namespace vemlar::server {

namespace {

std::string_view as_text(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return {};
    return value;
}

// The socket routes check the token on the subprotocol themselves.
bool checked_by_socket_route(const Request& request) {
    return asks_for_websocket(request) && is_websocket_path(request.message.target());
}

}  // namespace

std::string_view header_text(const HttpRequest& request, http::field name) {
    // For a repeated header, find gives the first occurrence.
    const auto found = request.find(name);
    if (found == request.end()) return {};
    return as_text(found->value());
}

std::string_view header_text(const std::optional<std::string>& sent) {
    return sent ? as_text(*sent) : std::string_view();
}

bool token_matches(std::string_view given, std::string_view access_token) {
    // sodium_memcmp reads the same number of bytes from both buffers, so the lengths must agree
    // first.
    if (given.size() != access_token.size()) return false;
    return given.empty() || sodium_memcmp(given.data(), access_token.data(), given.size()) == 0;
}

bool shows_token(const Request& request, std::string_view access_token) {
    // Bound by reference because the text compared below is a view into the request's own string.
    const auto& sent = checked_by_socket_route(request) ? request.sec_websocket_protocol : request.authorization;
    return token_matches(header_text(sent), access_token);
}

asio::awaitable<Reply> auth_middleware(ServerState state, Request& request, const Next& next) {
    if (checked_by_socket_route(request)) co_return co_await next(request);
    if (shows_token(request, state.access_token)) {
        // Set before the route runs, so that handlers can rely on it; socket upgrades passed on
        // above leave it untouched.
        request.authenticated = true;
        if (request.on_token_shown) request.on_token_shown();
        co_return co_await next(request);
    }
    co_return empty_response(http::status::unauthorized);
}

}  // namespace vemlar::server
