// Connections that never finish a request head, idle ones, and many that never
// show the token: none of them may hold the server or keep the dashboard out.
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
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

// One HTTP/2 frame with its nine-byte header.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string frame;
    for (int shift : {16, 8, 0}) frame += static_cast<char>((payload.size() >> shift) & 0xff);
    frame += static_cast<char>(type);
    frame += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) frame += static_cast<char>((stream >> shift) & 0xff);
    frame += payload;
    return frame;
}

// An HPACK field sent literally, its name too, never indexed.
std::string hpack_literal(std::string_view name, std::string_view value) {
    return std::string(1, '\0') + static_cast<char>(name.size()) + std::string(name) +
           static_cast<char>(value.size()) + std::string(value);
}

constexpr std::uint8_t h2_headers = 0x1, h2_settings = 0x4, end_stream = 0x1, end_headers = 0x4;
const std::string h2_opening = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(h2_settings, 0, 0, "");
// The preface and a request whose header block never ends (no END_HEADERS, no CONTINUATION).
const std::string h2_half_request = h2_opening + h2_frame(h2_headers, 0, 1, "\x82" /* :method GET */);
// A whole request that shows the token.
const std::string h2_answered_request =
    h2_opening + h2_frame(h2_headers, end_stream | end_headers, 1,
                          "\x82\x86" /* :method GET, :scheme http */ + hpack_literal(":path", "/nothing") +
                              hpack_literal(":authority", "localhost") + hpack_literal("authorization", test_token));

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

// Reads an HTTP/2 connection until the server closes it (at most `bound`): the
// error code of the last GOAWAY it sent, if any.
std::optional<std::uint32_t> goaway_before_close(int fd, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string bytes;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watched{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
            throw std::runtime_error("the connection is still open");
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
    std::optional<std::uint32_t> code;
    for (std::size_t at = 0; at + 9 <= bytes.size();) {
        const std::size_t length = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
        if (byte(at + 3) == 0x7 && length >= 8 && at + 9 + length <= bytes.size())
            code = byte(at + 13) << 24 | byte(at + 14) << 16 | byte(at + 15) << 8 | byte(at + 16);
        at += 9 + length;
    }
    return code;
}

// `count` connections that each sent half a request head, held by a child
// process (so that they take none of this process's descriptors) until this ends.
class StalledClients {
public:
    StalledClients(const tcp::endpoint& server, int count, std::string_view stall) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        const sockaddr_in address = loopback(server);
        pid_ = ::fork();
        if (pid_ == 0) hold(address, count, stall, ready[1], release[0]);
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
    [[noreturn]] static void hold(sockaddr_in address, int count, std::string_view stall, int ready, int release) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        for (int fd = 3; fd < static_cast<int>(limit.rlim_cur); ++fd)
            if (fd != ready && fd != release) ::close(fd);
        char opened = 1;
        for (int i = 0; i < count && opened; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::send(fd, stall.data(), stall.size(), MSG_NOSIGNAL) < 0)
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

// Half requests over HTTP/1.1, then over HTTP/2.
class StalledRequestsTest : public ServerTest, public testing::WithParamInterface<std::string> {};

INSTANTIATE_TEST_SUITE_P(Protocols, StalledRequestsTest, testing::Values(std::string(half_request), h2_half_request),
                         [](const auto& info) { return info.index == 0 ? "Http1" : "Http2"; });

TEST_P(StalledRequestsTest, TheDashboardIsServedWhileAThousandHalfRequestsStall) {
    const long idle = open_descriptors();
    StalledClients stalled(endpoint, 1000, GetParam());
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
    const int h2_half = connect_and_send(endpoint, h2_half_request);
    const int h2_idle = connect_and_send(endpoint, h2_answered_request);
    auto [main_socket, client_id] = open_main_socket();

    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(server::request_head_limit + 15s);
    for (const int fd : {half, idle}) {
        EXPECT_TRUE(closed_within(fd, bound)) << "connection " << fd << " is still open";
        ::close(fd);
    }
    // Ended by the time limit (GOAWAY with NO_ERROR), not refused as malformed.
    for (const int fd : {h2_half, h2_idle}) {
        EXPECT_EQ(goaway_before_close(fd, bound), std::optional<std::uint32_t>(0));
        ::close(fd);
    }
    // An upgraded socket that showed the token has no time limit.
    main_socket->send_text(nlohmann::json{{"key", "update-config"}, {"sessionId", "none"}}.dump());
    EXPECT_EQ(nlohmann::json::parse(main_socket->read().payload).at("error"), "session not found: none");
}

}  // namespace
}  // namespace vemlar::test_support
