#pragma once
// A local server started in-process on a free loopback port with a known token.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "desktop/runtime.hpp"
#include "h2_client.hpp"
#include "loopback_client.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "support/recording_app.hpp"

namespace vemlar::test_support {

inline constexpr const char* test_token = "Tk4mQ9zR2xW7pL1sV8nB3cY6hJ0dF5gA";

enum class Protocol { http1, http2 };

using Headers = std::vector<std::pair<std::string, std::string>>;

// A refusal as the server words it: its status, and its reason (if any) as plain text.
inline void expect_refusal(const Response& response, http::status status, const std::string& reason) {
    EXPECT_EQ(response.result(), status);
    EXPECT_EQ(response.body(), reason);
    if (!reason.empty()) {
        EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
    }
}

// The server's runtime, shared by every test of the process.
desktop::Runtime& server_runtime();

class ServerTest : public ::testing::Test {
protected:
    ServerTest();

    std::vector<std::pair<std::string, std::string>> auth() const { return {{"authorization", test_token}}; }
    std::vector<std::pair<std::string, std::string>> json_auth() const {
        return {{"authorization", test_token}, {"content-type", "application/json"}};
    }

    // The answer to `request` on a new connection of the test's protocol; "{exact}" in a
    // header value stands for `exact`, put on the wire as it is.
    Response send(const Request& request, const std::string& exact = {});

    Response post_json(const std::string& target, const std::string& body) {
        return send(make_request(http::verb::post, target, json_auth(), body));
    }

    // Opens a main socket and returns it with the client id of its "opened" message.
    std::pair<std::unique_ptr<WsClient>, std::string> open_main_socket();

    std::string create_session(const std::string& client_id);

    // A main socket, its client and a session of that client.
    struct Registered {
        std::unique_ptr<WsClient> main_socket;
        std::string client_id;
        std::string session_id;
    };
    Registered open_session() {
        auto [main_socket, client_id] = open_main_socket();
        std::string session_id = create_session(client_id);
        return {std::move(main_socket), std::move(client_id), std::move(session_id)};
    }

    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    server::ServerState state = server::make_server_state(recording_handle(app), test_token);
    tcp::endpoint endpoint;
    Protocol protocol = Protocol::http1;
};

// A test run once over HTTP/1.1 and once over HTTP/2 with prior knowledge, with the
// same cases; instantiate it with VEMLAR_OVER_BOTH_PROTOCOLS.
class OverBothProtocols : public ServerTest, public testing::WithParamInterface<Protocol> {
protected:
    OverBothProtocols() { protocol = GetParam(); }
};

std::string protocol_name(const testing::TestParamInfo<Protocol>& info);

#define VEMLAR_OVER_BOTH_PROTOCOLS(Suite)                                                              \
    INSTANTIATE_TEST_SUITE_P(Over, Suite,                                                              \
                             testing::Values(::vemlar::test_support::Protocol::http1,                 \
                                             ::vemlar::test_support::Protocol::http2),                \
                             ::vemlar::test_support::protocol_name)

}  // namespace vemlar::test_support
