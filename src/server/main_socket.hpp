#pragma once
// The dashboard's main WebSocket connection on GET "/ws".
#include <string>
#include <string_view>

#include "server/http_types.hpp"
#include "server/outgoing_message.hpp"
#include "server/queue.hpp"
#include "server/state.hpp"

namespace vemlar::server {

asio::awaitable<Reply> main_socket_upgrade(ServerState state, Request& request);

// Registers the connection, sends "opened", runs writer and reader, unregisters.
asio::awaitable<void> handle_main_socket(WebSocketPtr socket, ServerState state);

// Carries out the page's "update-config" and "terminate" messages.
asio::awaitable<void> handle_main_messages(desktop::AppHandle app_handle, WebSocketPtr socket, Sessions sessions,
                                           Sender<OutgoingMessage> own_queue);

// What one text message of the page asks for; anything else is ignored.
struct MainMessage {
    enum class Key { Ignored, Terminate, UpdateConfig };
    Key key = Key::Ignored;
    nlohmann::json body;  // the whole message, for "update-config"
};

MainMessage read_main_message(std::string_view text);

// {"data":{"clientId":...,"startTimestamp":...},"key":"opened"}
std::string opened_message(std::string_view client_id, UtcTime start_time);

}  // namespace vemlar::server
