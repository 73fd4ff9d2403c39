/*
 * Accepts the page's WebSocket and runs it until its reader or writer ends. The upgrade step
 * checks the request and hands the connection task a copy of the server state. That task enters a
 * queue under a fresh client id, greets the page after a short delay, then lets one task drain the
 * queue while another acts on incoming messages. The id is removed once either of them finishes.
 */
#include "server/main_socket.hpp"

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>

#include "server/log.hpp"
#include "server/timestamp.hpp"
#include "server/update_config.hpp"
#include "server/uuid.hpp"
#include "server/websocket.hpp"

namespace vemlar::server {

namespace {

using json = nlohmann::json;

// The delay between registration and "opened" that the page relies on.
constexpr auto opened_delay = std::chrono::milliseconds(50);

}  // namespace

std::string opened_message(std::string_view client_id, UtcTime start_time) {
    const json message = {
        {"key", "opened"},
        {"data", {{"clientId", client_id}, {"startTimestamp", format_rfc3339(start_time)}}},
    };
    return message.dump();
}

MainMessage read_main_message(std::string_view text) {
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // ends up as Ignored like any other unusable message.
    json message = json::parse(text, nullptr, false);
    if (!message.is_object()) return {};
    const auto key = message.find("key");
    if (key == message.end() || !key->is_string()) return {};
    if (*key == "terminate") return {MainMessage::Key::Terminate, {}};
    if (*key == "update-config") return {MainMessage::Key::UpdateConfig, std::move(message)};
    return {};
}

asio::awaitable<Reply> main_socket_upgrade(ServerState state, Request& request) {
    if (auto refusal = websocket_refusal(request)) co_return std::move(*refusal);
    if (auto refusal = subprotocol_refusal(request, state.access_token)) co_return std::move(*refusal);
    // Copied out first because the lambda's capture moves the whole state away.
    std::string token = state.access_token;
    // The lambda is not a coroutine itself: it copies the captured state into the parameter of
    // handle_main_socket, so the running task does not depend on the lambda staying alive.
    co_return Upgrade{std::move(token), [state = std::move(state)](WebSocketPtr socket) {
                          return handle_main_socket(std::move(socket), state);
                      },
                      {}};
}

asio::awaitable<void> handle_main_socket(WebSocketPtr socket, ServerState state) {
    const std::string client_id = new_uuid_v4();
    auto [sender, receiver] = unbounded_queue<OutgoingMessage>();
    // From here on others can queue messages for this client. They wait in the queue until the
    // writer starts, so "opened" goes out ahead of them.
    state.clients->with([&](auto& clients) { clients.insert_or_assign(client_id, ClientEntry{sender}); });
    log_line(stdout, fmt::format("[ws] main connection registered: clientId={}", client_id));

    asio::steady_timer delay(socket->get_executor(), opened_delay);
    co_await delay.async_wait(asio::use_awaitable);
    const std::string opened = opened_message(client_id, state.start_time);
    boost::system::error_code ignored;
    socket->text(true);
    // A failed write does not return early, since that would skip the erase at the end and leave
    // the client registered.
    co_await socket->async_write(asio::buffer(opened), asio::redirect_error(asio::use_awaitable, ignored));

    // This task keeps neither the socket nor a sender: both belong to the two tasks.
    auto executor = socket->get_executor();
    // The writer gets a copy of the socket pointer and must be created before the reader, which
    // takes the pointer itself.
    auto writer = pump_outgoing(socket, std::move(receiver));
    auto reader = handle_main_messages(state.app_handle, std::move(socket), state.sessions, std::move(sender));
    co_await run_until_first_ends(executor, std::move(writer), std::move(reader));

    state.clients->with([&](auto& clients) { clients.erase(client_id); });
}

asio::awaitable<void> handle_main_messages(desktop::AppHandle app_handle, WebSocketPtr socket, Sessions sessions,
                                           Sender<OutgoingMessage> own_queue) {
    for (;;) {
        // A new buffer for each message, because async_read appends to what the buffer already
        // holds.
        boost::beast::flat_buffer buffer;
        boost::system::error_code failed;
        co_await socket->async_read(buffer, asio::redirect_error(asio::use_awaitable, failed));
        if (failed) co_return;
        if (!socket->got_text()) continue;
        const auto message = read_main_message(boost::beast::buffers_to_string(buffer.data()));
        if (message.key == MainMessage::Key::Terminate) {
            app_handle.exit(0);
            co_return;
        }
        if (message.key == MainMessage::Key::UpdateConfig) update_config(*sessions, message.body, own_queue);
    }
}

}  // namespace vemlar::server
