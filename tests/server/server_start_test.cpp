// Binding "localhost": the listening line, a taken port, and the task the desktop starts.
#include <chrono>

#include <fmt/format.h>
#include <memory>
#include <thread>
#include <vector>

#include "server_fixture.hpp"

namespace vemlar::test_support {
namespace {

// Listeners on every address "localhost" names, all on one free port (never 51050-51054).
struct PortBlocker {
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::uint16_t port = 0;

    PortBlocker() {
        tcp::resolver resolver(io);
        // Makes up to 50 attempts. One that fails on some address drops its acceptors with
        // `bound`, which frees their ports before the next try.
        for (int attempt = 0; attempt < 50 && acceptors.empty(); ++attempt) {
            std::vector<std::unique_ptr<tcp::acceptor>> bound;
            std::uint16_t chosen = 0;
            bool all = true;
            for (const auto& entry : resolver.resolve("localhost", "0")) {
                auto acceptor = std::make_unique<tcp::acceptor>(io);
                boost::system::error_code failed;
                acceptor->open(entry.endpoint().protocol(), failed);
                if (!failed) acceptor->bind(tcp::endpoint(entry.endpoint().address(), chosen), failed);
                if (!failed) acceptor->listen(16, failed);
                if (failed) {
                    all = false;
                    break;
                }
                chosen = acceptor->local_endpoint().port();
                bound.push_back(std::move(acceptor));
            }
            if (all && chosen >= 51050 && chosen <= 51054) all = false;
            if (all) {
                acceptors = std::move(bound);
                port = chosen;
            }
        }
        // Reached with no acceptors only if every attempt failed; otherwise `port` is the number
        // they all share.
        if (acceptors.empty()) throw std::runtime_error("no free port for every localhost address");
    }

    // Frees the port for the server under test.
    void release() { acceptors.clear(); }
};

TEST(ServerStart, ATakenPortIsReportedAndTheTaskEnds) {
    PortBlocker blocker;
    auto app = std::make_shared<RecordingApp>();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // block_on returns only when the task has ended, so coming back from here already shows that a
    // taken port doesn't leave the task running.
    server_runtime().block_on(server::start_server(recording_handle(app), test_token, blocker.port));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    // 98 is Linux's number for EADDRINUSE, so the expected text is tied to that platform.
    EXPECT_EQ(err, fmt::format("Failed to bind to port {}: Address already in use (os error 98)\n", blocker.port));
    EXPECT_EQ(out.find("Vemlar server listening"), std::string::npos) << out;
    // The failure is only reported: the app must not have been asked to exit.
    EXPECT_TRUE(app->exit_codes().empty());
}

TEST(ServerStart, ListensOnTheGivenPortAndSaysSoOnce) {
    PortBlocker blocker;
    // The blocker serves only to find a port that is free on all addresses of localhost; it has to
    // let go before the server can bind.
    blocker.release();
    testing::internal::CaptureStdout();
    auto state = server::make_server_state(recording_handle(), test_token);
    auto bound = server_runtime().block_on(server::start_listening(state, blocker.port));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(bound->port(), blocker.port);
    EXPECT_EQ(out, fmt::format("Vemlar server listening on localhost:{}\n", blocker.port));
    // A 404 to a request with the right token shows that the server really answers on the port,
    // beyond having printed the line.
    const Response response =
        send_request(*bound, make_request(http::verb::get, "/nowhere", {{"authorization", test_token}}));
    EXPECT_EQ(response.result(), http::status::not_found);
}

TEST(ServerStart, TheDetachedTaskServesUntilTheProcessEnds) {
    PortBlocker blocker;
    blocker.release();
    auto app = std::make_shared<RecordingApp>();
    server_runtime().spawn(server::start_server(recording_handle(app), test_token, blocker.port));
    // The task reports nothing back: wait until the port answers.
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), blocker.port);
    std::optional<Response> answer;
    const auto deadline = std::chrono::steady_clock::now() + client_bound;
    while (!answer && std::chrono::steady_clock::now() < deadline) {
        try {
            answer = send_request(server, make_request(http::verb::get, "/nowhere", {{"authorization", test_token}}));
        } catch (const boost::system::system_error&) {
            // Until the listener is up, connecting is refused with a system_error, and the loop
            // tries again up to the deadline.
            std::this_thread::yield();
        }
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::not_found);
    WsClient socket(server, "/ws", std::string(test_token));
    // This first message must be taken here, or read_end below would receive it and throw.
    EXPECT_TRUE(socket.read().text);  // "opened"
    socket.send_text(R"({"key":"terminate"})");
    // Waits until the server has ended the socket before the exit codes are read. The recording
    // app notes the code, so the test process itself goes on.
    socket.read_end();
    EXPECT_EQ(app->exit_codes(), std::vector<int>{0});
}

}  // namespace
}  // namespace vemlar::test_support
