#pragma once
// The token check in front of the routes.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.hpp"
#include "server/state.hpp"

namespace vemlar::server {

using Next = std::function<asio::awaitable<Reply>(Request&)>;

// A header value as text: only when every byte is visible ASCII, a blank or a tab;
// anything else reads as empty.
std::string_view header_text(const HttpRequest& request, http::field name);

// The same for a token header's value as the client sent it (see Request); an
// absent header reads as empty.
std::string_view header_text(const std::optional<std::string>& sent);

// True when `given` is exactly the token; the time taken does not depend on where
// the first difference lies, so the answers give nothing away about the token.
bool token_matches(std::string_view given, std::string_view access_token);

// True when the request shows the token where its route looks for it: a WebSocket
// request to one of the two socket routes as its first subprotocol value, any
// other request as its first "authorization" value; either way the whole value.
bool shows_token(const Request& request, std::string_view access_token);

// Passes WebSocket upgrades of the two socket routes (they check the token on the
// subprotocol themselves) and requests whose whole "authorization" value is the
// token; answers every other request 401 with an empty body.
asio::awaitable<Reply> auth_middleware(ServerState state, Request& request, const Next& next);

}  // namespace vemlar::server
