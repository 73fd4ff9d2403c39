#pragma once
// One WebSocket client connection on Boost.Beast, ws or wss (trusting the
// system's certificates), run on a connection thread of the shared runtime.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/invoke.hpp"
#include "http/client.hpp"
#include "http/url.hpp"

namespace vemlar::desktop::websocket_plugin {

// A message the page sends.
struct Outgoing {
    enum class Kind { text, binary, ping, pong, close } kind = Kind::text;
    std::string data;  // the text or the bytes
    std::uint16_t code = 1000;  // of a close that gives one
    std::string reason;
    bool plain_close = false;  // a close without code and reason
};

// Takes each received message ({type, data}), in order, on the connection's thread.
using Deliver = std::function<void(nlohmann::json message)>;
// Learns once whether the handshake succeeded.
using Opened = std::function<void(std::expected<void, std::string> result)>;

class Connection {
public:
    virtual ~Connection() = default;
    // Any thread. Connects, then reads until the connection ends; a connection
    // that ends after it opened delivers one "Close" message last.
    virtual void start(Opened opened) = 0;
    // Any thread; `done` settles once the message is written, or with the failure.
    virtual void send(Outgoing message, Responder done) = 0;
    // Any thread: drops the connection without a closing handshake.
    virtual void close() = 0;
};

// `url` is ws or wss; `headers` go with the opening handshake.
std::shared_ptr<Connection> make_connection(http::Url url, std::vector<http::Header> headers, Deliver deliver);

}  // namespace vemlar::desktop::websocket_plugin
