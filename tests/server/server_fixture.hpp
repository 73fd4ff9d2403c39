#pragma once
// A local server started in-process on a free loopback port with a known token.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "desktop/runtime.hpp"
#include "loopback_client.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "support/recording_app.hpp"

namespace vemlar::test_support {

inline constexpr const char* test_token = "Tk4mQ9zR2xW7pL1sV8nB3cY6hJ0dF5gA";

inline desktop::Runtime& server_runtime() {
    // Leaked on purpose: connection tasks of earlier tests may still be winding up.
    static auto* runtime = new desktop::Runtime(4);
    return *runtime;
}

class ServerTest : public ::testing::Test {
protected:
    ServerTest() {
        auto bound = server_runtime().block_on(server::start_listening(state, 0));
        if (!bound) throw std::runtime_error("server did not start: " + bound.error());
        endpoint = *bound;
    }

    std::vector<std::pair<std::string, std::string>> auth() const { return {{"authorization", test_token}}; }
    std::vector<std::pair<std::string, std::string>> json_auth() const {
        return {{"authorization", test_token}, {"content-type", "application/json"}};
    }

    Response post_json(const std::string& target, const std::string& body) {
        return send_request(endpoint, make_request(http::verb::post, target, json_auth(), body));
    }

    // Opens a main socket and returns it with the client id of its "opened" message.
    std::pair<std::unique_ptr<WsClient>, std::string> open_main_socket();

    std::string create_session(const std::string& client_id);

    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    server::ServerState state = server::make_server_state(recording_handle(app), test_token);
    tcp::endpoint endpoint;
};

}  // namespace vemlar::test_support
