// Connections that never finish a request head, idle ones, and many that never
// show the token: none of them may hold the server or keep the dashboard out.
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "server/connection.hpp"
#include "server/unauthenticated.hpp"
#include "server_fixture.hpp"

namespace vemlar::test_support {
namespace {

using namespace std::chrono_literals;

long open_descriptors() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
}

sockaddr_in loopback(const tcp::endpoint& server) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

constexpr std::string_view half_request = "GET /session HTTP/1.1\r\nHost: localhost\r\n";

// A raw connection that has sent `bytes`.
int connect_and_send(const tcp::endpoint& server, std::string_view bytes) {
    const sockaddr_in address = loopback(server);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("could not connect");
    return fd;
}

// True once the server has closed `fd`, waiting at most `bound`; what it sent before is skipped.
bool closed_within(int fd, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watched{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return false;
        char sink[4096];
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0) return true;
    }
}

// `count` connections that each sent half a request head, held by a child
// process (so that they take none of this process's descriptors) until this ends.
class StalledClients {
public:
    StalledClients(const tcp::endpoint& server, int count) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        const sockaddr_in address = loopback(server);
        pid_ = ::fork();
        if (pid_ == 0) hold(address, count, ready[1], release[0]);
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char opened = 0;
        const bool started = ::read(ready[0], &opened, 1) == 1 && opened == 1;
        ::close(ready[0]);
        if (!started) throw std::runtime_error("the stalled clients could not connect");
    }
    ~StalledClients() {
        ::close(release_);
        ::waitpid(pid_, nullptr, 0);
    }
    StalledClients(const StalledClients&) = delete;
    StalledClients& operator=(const StalledClients&) = delete;

private:
    // Only async-signal-safe calls here: the parent has threads.
    [[noreturn]] static void hold(sockaddr_in address, int count, int ready, int release) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        for (int fd = 3; fd < static_cast<int>(limit.rlim_cur); ++fd)
            if (fd != ready && fd != release) ::close(fd);
        char opened = 1;
        for (int i = 0; i < count && opened; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::send(fd, half_request.data(), half_request.size(), MSG_NOSIGNAL) < 0)
                opened = 0;
        }
        if (::write(ready, &opened, 1) != 1) ::_exit(1);
        char ignored;
        while (::read(release, &ignored, 1) > 0) {
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int release_ = -1;
};

using ConnectionLimitsTest = ServerTest;

TEST_F(ConnectionLimitsTest, TheDashboardIsServedWhileAThousandHalfRequestsStall) {
    const long idle = open_descriptors();
    StalledClients stalled(endpoint, 1000);
    auto [main_socket, client_id] = open_main_socket();
    EXPECT_FALSE(create_session(client_id).empty());
    // The server keeps at most its cap of them; a few more may be closing.
    EXPECT_LE(open_descriptors(), idle + static_cast<long>(server::UnauthenticatedConnections::default_cap()) + 16);
}

TEST_F(ConnectionLimitsTest, HalfRequestsAndIdleConnectionsCloseAfterTheLimitButSocketsStay) {
    const int half = connect_and_send(endpoint, half_request);
    const std::string answered_request =
        std::string("GET /nothing HTTP/1.1\r\nHost: localhost\r\nAuthorization: ") + test_token + "\r\n\r\n";
    const int idle = connect_and_send(endpoint, answered_request);
    auto [main_socket, client_id] = open_main_socket();

    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(server::request_head_limit + 15s);
    EXPECT_TRUE(closed_within(half, bound));
    EXPECT_TRUE(closed_within(idle, bound));
    ::close(half);
    ::close(idle);
    // An upgraded socket that showed the token has no time limit.
    main_socket->send_text(nlohmann::json{{"key", "update-config"}, {"sessionId", "none"}}.dump());
    EXPECT_EQ(nlohmann::json::parse(main_socket->read().payload).at("error"), "session not found: none");
}

}  // namespace
}  // namespace vemlar::test_support
