/*
 * Starts the server under test and wraps the steps by which a page gets a session. The constructor
 * binds the server and stores the endpoint that the other methods connect to. A session needs a
 * client id, which comes from the first message on a main socket, so open_main_socket has to run
 * before create_session.
 */
#include "server_fixture.hpp"

#include <nlohmann/json.hpp>

namespace vemlar::test_support {

desktop::Runtime& server_runtime() {
    // Leaked on purpose: connection tasks of earlier tests may still be winding up.
    static auto* runtime = new desktop::Runtime(4);
    return *runtime;
}

ServerTest::ServerTest() {
    // Port 0 leaves the choice to the system; the result carries the real port.
    auto bound = server_runtime().block_on(server::start_listening(state, 0));
    if (!bound) throw std::runtime_error("server did not start: " + bound.error());
    endpoint = *bound;
}

std::string protocol_name(const testing::TestParamInfo<Protocol>& info) {
    return info.param == Protocol::http1 ? "Http1" : "Http2";
}

Response ServerTest::send(const Request& request, const std::string& exact) {
    if (protocol == Protocol::http2) return H2Connection(endpoint).send(request, exact);
    // Sent as raw bytes, because a request object would trim the blanks that `exact` may end with.
    return HttpConnection(endpoint).send_raw(wire_text(request, exact), request.method() == http::verb::head);
}

std::pair<std::unique_ptr<WsClient>, std::string> ServerTest::open_main_socket() {
    auto socket = std::make_unique<WsClient>(endpoint, "/ws", std::string(test_token));
    const Frame opened = socket->read();
    const auto message = nlohmann::json::parse(opened.payload);
    return {std::move(socket), message.at("data").at("clientId").get<std::string>()};
}

std::string ServerTest::create_session(const std::string& client_id) {
    const Response response = post_json("/session", nlohmann::json{{"clientId", client_id}}.dump());
    if (response.result() != http::status::ok) throw std::runtime_error("session not created: " + response.body());
    return nlohmann::json::parse(response.body()).at("sessionId").get<std::string>();
}

}  // namespace vemlar::test_support
