#pragma once
// The WebSocket client plugin: connections from the page to ws and wss
// servers, whose messages reach the calling window as events of the connection.
//   "plugin:websocket|connect" {url, onMessage: channel, headers: [[name, value]...]} -> id, once the handshake is done
//   "plugin:websocket|send"    {id, message: {type, data}}
// Messages arrive on the channel as {type, data}: "Text" (a string), "Binary",
// "Ping", "Pong" (byte lists) and "Close" ({code, reason}).
// A connection is a resource of the application: it ends when it is freed or
// the application ends.
#include <string_view>

#include "desktop/page_commands.hpp"

namespace vemlar::desktop::websocket_plugin {

void add_commands(PageCommandTable& table);
std::string_view page_script();

}  // namespace vemlar::desktop::websocket_plugin
