/*
 * Decides whether a request may become a WebSocket, configures the socket and runs its outgoing
 * side. The two refusal checks return an empty optional to let the request through, or the
 * response to send in its place. The writer drains a queue into the socket, and a small signal
 * queue lets a caller wait for whichever of two coroutines ends first.
 */
#include "server/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/string.hpp>

#include "server/auth.hpp"

namespace vemlar::server {

namespace {

constexpr std::size_t message_limit = 64 * 1024 * 1024;
constexpr std::size_t frame_limit = 16 * 1024 * 1024;

// True when one comma-separated item of the header is `token`, in any case.
bool header_contains(const HttpRequest& request, http::field name, std::string_view token) {
    // Walks the list item by item, trimming spaces and tabs, so "keep-alive, Upgrade" contains
    // "upgrade" but "upgrade-x" does not.
    std::string_view value = header_text(request, name);
    while (!value.empty()) {
        const auto comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (boost::beast::iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Catching the exception lets the send below run, so a task that throws still wakes the waiter.
asio::awaitable<void> signal_end(asio::awaitable<void> task, Sender<int> done) {
    try {
        co_await std::move(task);
    } catch (const std::exception&) {
        // A task that fails has ended all the same.
    }
    done.send(0);
}

}  // namespace

WebSocketPtr open_websocket(WebSocketTransport transport) {
    auto socket = std::make_shared<WebSocket>(std::move(transport), frame_limit);
    // Bounds a whole incoming message, however many frames it is split into; a larger one fails
    // the read.
    socket->read_message_max(message_limit);
    // Without this Beast may split a long outgoing message over several frames.
    socket->auto_fragment(false);
    return socket;
}

bool asks_for_websocket(const Request& request) {
    if (request.message.version() == http2_version)
        return request.connect_protocol && boost::beast::iequals(*request.connect_protocol, "websocket");
    return boost::beast::iequals(header_text(request.message, http::field::upgrade), "websocket");
}

// The first failed check picks the answer: 405 for the method, 400 for the rest. HTTP/2 has no
// "connection" or "upgrade" headers and its extended CONNECT needs no key, so that branch tests
// ":protocol" in their place.
std::optional<Response> websocket_refusal(const Request& sent) {
    const HttpRequest& request = sent.message;
    if (request.version() == http2_version) {
        if (request.method() != http::verb::connect)
            return plain_text(http::status::method_not_allowed, "Request method must be `CONNECT`");
        if (!sent.connect_protocol || !boost::beast::iequals(*sent.connect_protocol, "websocket"))
            return plain_text(http::status::bad_request, "`:protocol` pseudo-header did not include 'websocket'");
        if (header_text(request, http::field::sec_websocket_version) != "13")
            return plain_text(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
        return std::nullopt;
    }
    if (request.method() != http::verb::get)
        return plain_text(http::status::method_not_allowed, "Request method must be `GET`");
    if (!header_contains(request, http::field::connection, "upgrade"))
        return plain_text(http::status::bad_request, "Connection header did not include 'upgrade'");
    if (!boost::beast::iequals(header_text(request, http::field::upgrade), "websocket"))
        return plain_text(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
    // Only the presence of the key is tested here, not its form.
    if (request.find(http::field::sec_websocket_key) == request.end())
        return plain_text(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
    if (header_text(request, http::field::sec_websocket_version) != "13")
        return plain_text(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
    return std::nullopt;
}

// Browser scripts cannot add headers of their own to a WebSocket handshake, but they can name
// subprotocols, which is how the token can travel.
std::optional<Response> subprotocol_refusal(const Request& request, std::string_view access_token) {
    if (token_matches(header_text(request.sec_websocket_protocol), access_token)) return std::nullopt;
    return plain_text(http::status::unauthorized, "Unauthorized");
}

asio::awaitable<void> pump_outgoing(WebSocketPtr socket, Receiver<OutgoingMessage> queue) {
    while (auto message = co_await queue.async_receive()) {
        boost::system::error_code failed;
        // Puts a failure into the error code where the plain token would throw, so control still
        // reaches queue.close() at the end.
        auto on_failure = asio::redirect_error(asio::use_awaitable, failed);
        switch (message->kind) {
        case OutgoingMessage::Kind::Text:
            // The text or binary mode stays set on the socket between writes, so each message sets
            // its own.
            socket->text(true);
            // The buffer only points at the payload; the message stays alive in the loop variable
            // until the write completes.
            co_await socket->async_write(asio::buffer(message->payload), on_failure);
            break;
        case OutgoingMessage::Kind::Binary:
            socket->binary(true);
            co_await socket->async_write(asio::buffer(message->payload), on_failure);
            break;
        case OutgoingMessage::Kind::Close:
            // A successful close does not leave the loop by itself; it goes back to waiting on the
            // queue.
            co_await socket->async_close(websocket::close_reason{}, on_failure);
            break;
        }
        if (failed) break;
    }
    queue.close();
}

asio::awaitable<void> run_until_first_ends(asio::any_io_executor executor, asio::awaitable<void> first,
                                           asio::awaitable<void> second) {
    // Both tasks signal through the same queue, and the single receive below takes whichever
    // signal comes first. The value sent carries no meaning.
    auto [done, first_end] = unbounded_queue<int>();
    asio::co_spawn(executor, signal_end(std::move(first), done), asio::detached);
    asio::co_spawn(executor, signal_end(std::move(second), std::move(done)), asio::detached);
    co_await first_end.async_receive();
}

}  // namespace vemlar::server
