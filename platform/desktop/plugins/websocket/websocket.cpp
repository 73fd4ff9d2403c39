/*
 * Turns the page's connect and send commands into calls on a connection. Connect checks its
 * arguments, registers the connection as a resource and answers with the id after the handshake,
 * while received messages flow to the page's channel. Send checks the message, finds the
 * connection by that id and passes the responder on, so the outcome of the write settles the call.
 */
#include "desktop/plugins/websocket/websocket.hpp"

#include "desktop/channel.hpp"
#include "desktop/plugins/websocket/connection.hpp"

namespace vemlar::desktop::websocket_plugin {
namespace {

using nlohmann::json;

// What the page holds by id; freeing it drops the connection.
class ConnectionResource : public Resource {
public:
    explicit ConnectionResource(std::shared_ptr<Connection> connection) : connection(std::move(connection)) {}
    // close() only posts the work to the connection's executor, so this does not wait; the
    // connection object lives on until its coroutines have finished.
    ~ConnectionResource() override { connection->close(); }
    std::shared_ptr<Connection> connection;
};

// The name "connect" is registered as "plugin:websocket|connect".
void add(PageCommandTable& table, std::string_view name, PageCommand command) {
    table.emplace(fmt::format("{}websocket|{}", PAGE_COMMAND_PREFIX, name), std::move(command));
}

// Missing or null headers give an empty list. One bad pair fails the whole call, so no header is
// dropped silently.
std::expected<std::vector<http::Header>, std::string> headers_of(const Invocation& call) {
    std::vector<http::Header> headers;
    auto it = call.args.find("headers");
    if (it == call.args.end() || it->is_null()) return headers;
    if (!it->is_array()) return std::unexpected(argument_error(call.command, "headers", "expected a list"));
    for (const auto& field : *it) {
        if (!field.is_array() || field.size() != 2 || !field[0].is_string() || !field[1].is_string())
            return std::unexpected(argument_error(call.command, "headers", "expected [name, value] pairs"));
        auto name = field[0].get<std::string>(), value = field[1].get<std::string>();
        // A line break inside a name or value would start a new line in the handshake request. The
        // lengths 5 and 3 are given because the sets contain a NUL, at which a string_view made
        // from the bare literal would stop.
        if (name.empty() || name.find_first_of(std::string_view(" :\r\n\0", 5)) != std::string::npos ||
            value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return std::unexpected(fmt::format("invalid header: {}", name));
        headers.push_back({std::move(name), std::move(value)});
    }
    return headers;
}

// Null counts as no bytes, which lets a Ping go out without data; nullopt means the data is not a
// byte list.
std::optional<std::string> bytes_of(const json& data) {
    if (data.is_null()) return std::string();
    if (!data.is_array()) return std::nullopt;
    std::string bytes;
    for (const auto& byte : data) {
        // [72, 105] becomes "Hi", while a -1, 1.5 or 256 anywhere makes the whole list invalid.
        if (!byte.is_number_unsigned() || byte.get<unsigned>() > 255) return std::nullopt;
        bytes.push_back(char(byte.get<unsigned>()));
    }
    return bytes;
}

// {type: "Text", data: "..."}, {type: "Binary" | "Ping" | "Pong", data: [bytes]},
// {type: "Close", data: null | {code, reason}}.
std::expected<Outgoing, std::string> outgoing_of(const Invocation& call) {
    auto bad = [&] { return std::unexpected(argument_error(call.command, "message", "expected {type, data}")); };
    auto it = call.args.find("message");
    if (it == call.args.end() || !it->is_object() || !it->contains("type") || !(*it)["type"].is_string())
        return bad();
    const std::string type = (*it)["type"].get<std::string>();
    // Missing data counts as null: that makes a plain close or an empty Ping, but an invalid Text,
    // which needs a string.
    const json data = it->value("data", json(nullptr));
    Outgoing out;
    if (type == "Text") {
        if (!data.is_string()) return bad();
        out.data = data.get<std::string>();
        return out;
    }
    if (type == "Close") {
        out.kind = Outgoing::Kind::close;
        out.plain_close = data.is_null();
        if (data.is_null()) return out;
        // A code of 4999 passes and 5000 does not. The reason may be left out, but has to be a
        // string when present.
        if (!data.is_object() || !data.contains("code") || !data["code"].is_number_unsigned() ||
            data["code"].get<unsigned>() > 4999 || (data.contains("reason") && !data["reason"].is_string()))
            return bad();
        out.code = data["code"].get<std::uint16_t>();
        out.reason = data.value("reason", "");
        return out;
    }
    // Holds just the types whose data is a byte list. Text and Close have returned above, so a
    // type not found here is unknown.
    static const std::map<std::string, Outgoing::Kind, std::less<>> kinds{
        {"Binary", Outgoing::Kind::binary}, {"Ping", Outgoing::Kind::ping}, {"Pong", Outgoing::Kind::pong}};
    auto kind = kinds.find(type);
    auto bytes = bytes_of(data);
    if (kind == kinds.end() || !bytes) return bad();
    out.kind = kind->second;
    out.data = std::move(*bytes);
    return out;
}

}  // namespace

void add_commands(PageCommandTable& table) {
    add(table, "connect", [](PageCall& c) {
        auto text = page_argument<std::string>(c.call, "url");
        // Each argument is read only if the one before it was good. The first error is handed down
        // to `headers`, so the single check below covers all three.
        auto channel = text ? Channel::from_argument(c.call, "onMessage") : std::unexpected(text.error());
        auto headers = channel ? headers_of(c.call) : std::unexpected(channel.error());
        if (!headers) return c.call.responder.reject(std::move(headers.error()));
        auto url = http::parse_url(*text);
        // Other schemes must be stopped here, because make_connection() treats whatever is not wss
        // as plain ws.
        if (!url || (url->scheme != "ws" && url->scheme != "wss"))
            return c.call.responder.reject(fmt::format("not a ws or wss URL: {}", *text));

        // Messages go to the calling page only, on the connection's channel.
        auto deliver = [channel = std::move(*channel)](json message) { channel.send(message); };
        auto connection = make_connection(std::move(*url), std::move(*headers), std::move(deliver));
        // Registered before the start, because the callback below needs the id to answer with.
        auto id = c.state.resources.add(std::make_shared<ConnectionResource>(connection));
        // Runs on the connection's thread, possibly after this handler has returned, so it copies
        // the id and the responder and must not refer to `c`.
        connection->start([id, responder = c.call.responder](std::expected<void, std::string> opened) {
            if (opened) responder.resolve(id);
            else responder.reject(std::move(opened.error()));
        });
    });
    add(table, "send", [](PageCall& c) {
        auto id = page_argument<std::uint32_t>(c.call, "id");
        if (!id) return c.call.responder.reject(std::move(id.error()));
        auto message = outgoing_of(c.call);
        if (!message) return c.call.responder.reject(std::move(message.error()));
        auto resource = c.state.resources.get_as<ConnectionResource>(*id);
        if (!resource) return c.call.responder.reject(fmt::format("no WebSocket connection with id {}", *id));
        // The responder goes along with the message and is settled by the connection, not here.
        resource->connection->send(std::move(*message), c.call.responder);
    });
}

}  // namespace vemlar::desktop::websocket_plugin
