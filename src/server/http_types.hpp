#pragma once
// What a request handler sees and gives back, independent of the connection
// that carries the request.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "server/frame_limit.hpp"

namespace vemlar::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

using Response = http::response<http::string_body>;
using HttpRequest = http::request<http::string_body>;

// An upgraded connection. Its reader and writer run at once, so every task that
// touches it runs on the socket's own strand.
using WebSocket = websocket::stream<FrameLimitedSocket>;
using WebSocketPtr = std::shared_ptr<WebSocket>;

// A handler's decision to take the connection over as a WebSocket: the 101 answer
// names `subprotocol`, then `connection_task` owns the socket.
struct Upgrade {
    std::string subprotocol;
    std::function<asio::awaitable<void>(WebSocketPtr)> connection_task;
    // Headers the outer layers add to the 101 answer.
    std::vector<std::pair<http::field, std::string>> extra_headers;
};

using Reply = std::variant<Response, Upgrade>;

// Reads the whole request body on demand, within the body size limit; a failure
// comes back as the answer to give.
using BodyReader = std::function<asio::awaitable<std::expected<std::string, Response>>()>;

struct PathParam {
    std::string name;
    std::string raw;  // as matched, still percent-encoded
};

struct Request {
    const HttpRequest& message;
    BodyReader read_body;
    std::vector<PathParam> params;
    // The first value of each token header as sent: the parsed message drops the
    // blanks at the end of a value, and a token with a blank after it is not the token.
    std::optional<std::string> authorization = {};
    std::optional<std::string> sec_websocket_protocol = {};
    // The ":protocol" of an HTTP/2 extended CONNECT.
    std::optional<std::string> connect_protocol = {};
    // Set by the token check when the "authorization" header carried the token.
    bool authenticated = false;
    // Called by the token check as it passes the request, before the handler
    // reads the body: the connection's limits for those without the token end there.
    std::function<void()> on_token_shown = {};
};

// HTTP/2 requests carry this version, so that the rules that differ by protocol can tell.
inline constexpr unsigned http2_version = 20;

inline constexpr std::uint64_t request_body_limit = 2 * 1024 * 1024;

// "Failed to buffer the request body: {reason}"
Response body_rejection(http::status status, std::string_view reason);

Response empty_response(http::status status);
// "text/plain; charset=utf-8"
Response plain_text(http::status status, std::string body);
// "application/json", compact
Response json_response(http::status status, const nlohmann::json& body);

}  // namespace vemlar::server
