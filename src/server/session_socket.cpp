/*
 * Connects one WebSocket to a session's queues in both directions. `session_socket_upgrade` checks
 * the request and returns an `Upgrade` whose callback runs `handle_session_socket` on the opened
 * socket. That puts a new queue into the session, runs the writer and the reader until one of them
 * ends, and then takes its queue out again. The registry is locked only for short lookups, never
 * while a read or write is awaited.
 */
#include "server/session_socket.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "server/extract.hpp"
#include "server/websocket.hpp"

namespace vemlar::server {

asio::awaitable<Reply> session_socket_upgrade(ServerState state, Request& request) {
    auto session_id = path_param(request, "session_id");
    if (!session_id) co_return std::move(session_id.error());
    if (auto refusal = websocket_refusal(request)) co_return std::move(*refusal);
    if (auto refusal = subprotocol_refusal(request, state.access_token)) co_return std::move(*refusal);
    const bool known = state.sessions->with([&](auto& sessions) { return sessions.contains(*session_id); });
    if (!known) co_return plain_text(http::status::not_found, "Session not found");
    // Copied first, since the callback takes `state` by move.
    std::string token = state.access_token;
    co_return Upgrade{std::move(token), [state = std::move(state), id = std::move(*session_id)](WebSocketPtr socket) {
                          return handle_session_socket(std::move(socket), state, id);
                      },
                      {}};
}

asio::awaitable<void> handle_session_socket(WebSocketPtr socket, ServerState state, std::string session_id) {
    auto [sender, receiver] = unbounded_queue<OutgoingMessage>();
    // Noted before the receiver moves into the writer; the cleanup below needs it to recognise
    // this queue.
    const QueueId own_queue = receiver.id();
    state.sessions->with([&](auto& sessions) {
        // Moving leaves the registry with this sender and drops the one of an earlier socket. Once
        // no copy of that is left, the earlier queue reads "closed" after its remaining items.
        if (auto found = sessions.find(session_id); found != sessions.end()) found->second.output_tx = std::move(sender);
    });

    auto executor = socket->get_executor();
    auto writer = pump_outgoing(socket, std::move(receiver));
    auto reader = forward_session_input(std::move(socket), state.sessions, session_id);
    co_await run_until_first_ends(executor, std::move(writer), std::move(reader));

    // A newer socket of the same session may have attached meanwhile: its queue stays.
    state.sessions->with([&](auto& sessions) {
        auto found = sessions.find(session_id);
        if (found == sessions.end()) return;
        auto& output = found->second.output_tx;
        if (output && output->id() == own_queue) output.reset();
    });
}

// Looks the session up again for each frame, so an `input_tx` set or replaced while the socket is
// open takes effect with the next frame. Frames that arrive while there is none are dropped.
asio::awaitable<void> forward_session_input(WebSocketPtr socket, Sessions sessions, std::string session_id) {
    for (;;) {
        boost::beast::flat_buffer buffer;
        boost::system::error_code failed;
        co_await socket->async_read(buffer, asio::redirect_error(asio::use_awaitable, failed));
        if (failed) co_return;
        const auto* bytes = static_cast<const std::uint8_t*>(buffer.cdata().data());
        ByteBuffer input(bytes, bytes + buffer.size());
        sessions->with([&](auto& map) {
            auto found = map.find(session_id);
            if (found != map.end() && found->second.input_tx) found->second.input_tx->send(std::move(input));
        });
    }
}

}  // namespace vemlar::server
