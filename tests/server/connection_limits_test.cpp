// Connections that never finish a request head, idle ones, and many that never
// show the token: none of them may hold the server or keep the dashboard out.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/connection.hpp"
#include "server/http2_connection.hpp"
#include "server/unauthenticated.hpp"
#include "h2_client.hpp"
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

// The preface and a request whose header block never ends (no END_HEADERS, no CONTINUATION).
const std::string h2_half_request = h2_opening + h2_frame(h2_headers, 0, 1, "\x82" /* :method GET */);

// A whole request head without the token that announces a body of 100 bytes, and
// the first 10 of them: the rest never comes.
const std::string stalled_body =
    "POST /session HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
    "{\"clientId";
const std::string h2_stalled_body =
    h2_opening + h2_frame(h2_headers, end_headers, 1,
                          "\x83\x86" /* :method POST, :scheme http */ + hpack_literal(":path", "/session") +
                              hpack_literal(":authority", "localhost") +
                              hpack_literal("content-type", "application/json") + hpack_literal("content-length", "100")) +
    h2_frame(h2_data, 0, 1, "{\"clientId");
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

// What `fd` brings next, waiting until `deadline`: some bytes; none once the server
// has ended or reset the connection; nullopt when the deadline passes first.
std::optional<std::string> next_bytes(int fd, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watched{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    return std::string(chunk, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// True once the server has closed `fd`, waiting at most `bound`; what it sent before is skipped.
bool closed_within(int fd, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto bytes = next_bytes(fd, deadline);
        if (!bytes) return false;
        if (bytes->empty()) return true;
    }
}

// Reads an HTTP/2 connection until the server closes it (at most `bound`): the
// error code of the last GOAWAY it sent, if any.
std::optional<std::uint32_t> goaway_before_close(int fd, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string bytes;
    for (;;) {
        const auto more = next_bytes(fd, deadline);
        if (!more) throw std::runtime_error("the connection is still open");
        if (more->empty()) break;
        bytes += *more;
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

// `count` connections that each sent `stall` and then nothing more, held by a child
// process (so that they take none of this process's descriptors) until this ends;
// opened `pace` apart, or all at once.
class StalledClients {
public:
    StalledClients(const tcp::endpoint& server, int count, std::string_view stall,
                   std::chrono::milliseconds pace = std::chrono::milliseconds(0))
        : sockets_(static_cast<std::size_t>(count), -1) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        const sockaddr_in address = loopback(server);
        pid_ = ::fork();
        if (pid_ == 0) hold(address, stall, pace, ready[1], release[0]);
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        report_ = ready[0];
        char opened = 0;
        if (::read(report_, &opened, 1) != 1 || opened != 1) {
            end_child();
            throw std::runtime_error("the stalled clients could not connect");
        }
    }
    ~StalledClients() { end_child(); }
    StalledClients(const StalledClients&) = delete;
    StalledClients& operator=(const StalledClients&) = delete;

    // How many of them the server has closed by now (what it sent before is skipped).
    int closed_by_server() {
        int closed = -1;
        if (::write(release_, "?", 1) != 1 || ::read(report_, &closed, sizeof closed) != sizeof closed)
            throw std::runtime_error("the stalled clients did not report");
        return closed;
    }

private:
    void end_child() {
        ::close(release_);
        ::close(report_);
        ::waitpid(pid_, nullptr, 0);
    }

    // Only async-signal-safe calls here: the parent has threads. `sockets_` was
    // allocated before the fork.
    [[noreturn]] void hold(sockaddr_in address, std::string_view stall, std::chrono::milliseconds pace, int ready,
                           int release) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        for (int fd = 3; fd < static_cast<int>(limit.rlim_cur); ++fd)
            if (fd != ready && fd != release) ::close(fd);
        const timespec between{0, static_cast<long>(std::chrono::nanoseconds(pace).count())};
        char opened = 1;
        for (std::size_t i = 0; i < sockets_.size() && opened; ++i) {
            if (i > 0 && pace.count() > 0) ::nanosleep(&between, nullptr);
            const int fd = sockets_[i] = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::send(fd, stall.data(), stall.size(), MSG_NOSIGNAL) < 0)
                opened = 0;
        }
        if (::write(ready, &opened, 1) != 1) ::_exit(1);
        char asked;
        while (::read(release, &asked, 1) > 0) {
            int closed = 0;
            for (const int fd : sockets_) closed += closed_now(fd) ? 1 : 0;
            if (::write(ready, &closed, sizeof closed) != sizeof closed) ::_exit(1);
        }
        ::_exit(0);
    }

    static bool closed_now(int fd) {
        char sink[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0) continue;
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }

    std::vector<int> sockets_;
    pid_t pid_ = -1;
    int release_ = -1;
    int report_ = -1;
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

// Checks `done` every `step` until it holds or `deadline` passes: for what the
// server does on its own clock, which nothing in this process announces.
template <typename Predicate>
bool until(std::chrono::steady_clock::time_point deadline, Predicate done,
           std::chrono::milliseconds step = 100ms) {
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// Connections without the token that stall in each phase before the token is known,
// more of them than the cap, opened 10 ms apart so that each is past its head
// before the next comes.
struct Stall {
    const char* name;
    std::string bytes;
};

void PrintTo(const Stall& stall, std::ostream* out) { *out << stall.name; }

class PacedStallsTest : public ServerTest, public testing::WithParamInterface<Stall> {};

INSTANTIATE_TEST_SUITE_P(Phases, PacedStallsTest,
                         testing::Values(Stall{"Http1MidHead", std::string(half_request)},
                                         Stall{"Http1MidBody", stalled_body}, Stall{"Http2MidHead", h2_half_request},
                                         Stall{"Http2MidBody", h2_stalled_body}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PacedStallsTest, TheDashboardIsServedAndTheLimitClosesEveryStalledConnection) {
    const long idle = open_descriptors();
    const int count = static_cast<int>(server::UnauthenticatedConnections::default_cap()) + 64;
    StalledClients stalled(endpoint, count, GetParam().bytes, 10ms);
    const auto last_opened = std::chrono::steady_clock::now();
    {
        auto [main_socket, client_id] = open_main_socket();
        EXPECT_FALSE(create_session(client_id).empty());
        H2Connection h2(endpoint);
        const Response made = h2.send(
            make_request(http::verb::post, "/session", json_auth(), nlohmann::json{{"clientId", client_id}}.dump()));
        EXPECT_EQ(made.result(), http::status::ok) << made.body();
    }
    // Each client sees its end, and the server's descriptors come back to where they were.
    int closed = 0;
    EXPECT_TRUE(until(last_opened + server::request_head_limit + 15s, [&] {
        closed = stalled.closed_by_server();
        return closed == count && open_descriptors() <= idle + 16;
    })) << closed << " of " << count << " closed; " << open_descriptors() - idle << " more descriptors than before";
}

// Whether this process still holds a descriptor for the server's side of `client`:
// the kernel goes on listing a closed socket whose last bytes have not left, under
// no inode.
bool server_side_open(int client, const tcp::endpoint& server) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&local), &size) != 0) throw std::runtime_error("getsockname");
    const std::string server_end = fmt::format(":{:04X}", server.port());
    const std::string client_end = fmt::format(":{:04X}", ntohs(local.sin_port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local_address.ends_with(server_end) && remote_address.ends_with(client_end) && inode != "0") return true;
    }
    return false;
}

// A client without the token that sends request after request and reads none of
// the answers, over HTTP/1.1 (preflights, which keep a connection open and are
// answered with many times their size), then over HTTP/2 (requests refused 401,
// whose answers cannot be compressed: the client allows no header table).
class UnreadAnswersTest : public ServerTest, public testing::WithParamInterface<Protocol> {
protected:
    std::string next_requests() {
        std::string requests;
        if (GetParam() == Protocol::http1) {
            for (int i = 0; i < 256; ++i) requests += "OPTIONS /session HTTP/1.1\r\nHost: localhost\r\n\r\n";
            return requests;
        }
        if (next_stream_ == 1)
            requests = std::string(server::http2_preface) +
                       h2_frame(h2_settings, 0, 0, std::string("\x00\x01\x00\x00\x00\x00", 6) /* header table 0 */);
        // GET / (every field from the static table), :authority localhost.
        for (int i = 0; i < 256; ++i, next_stream_ += 2)
            requests += h2_frame(h2_headers, end_stream | end_headers, next_stream_, "\x82\x86\x84\x01\x09localhost");
        return requests;
    }

private:
    std::uint32_t next_stream_ = 1;
};

INSTANTIATE_TEST_SUITE_P(Over, UnreadAnswersTest, testing::Values(Protocol::http1, Protocol::http2), protocol_name);

TEST_P(UnreadAnswersTest, AClientWithoutTheTokenThatReadsNoAnswerIsClosedByTheLimit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in address = loopback(endpoint);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Until the server takes no more: it drains what was sent until its own answers
    // back up. A server slow to drain only ends this early; one that never stops
    // taking requests is given 32 MiB of them.
    std::size_t sent = 0;
    for (std::string pending; sent < 32u << 20;) {
        if (pending.empty()) pending = next_requests();
        const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            pending.erase(0, static_cast<std::size_t>(n));
            sent += static_cast<std::size_t>(n);
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, 2000) == 0) break;
    }
    EXPECT_TRUE(until(std::chrono::steady_clock::now() + server::request_head_limit + 15s,
                      [&] { return !server_side_open(fd, endpoint); }))
        << "the server still holds the connection";
    ::close(fd);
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

// How a client ends its connection: closing it, half-closing it (it still reads),
// or resetting it (SO_LINGER 0).
enum class Ending { close, half_close, reset };

constexpr std::array<std::pair<Ending, std::string_view>, 3> endings = {
    {{Ending::close, "closed"}, {Ending::half_close, "half-closed"}, {Ending::reset, "reset"}}};

// A connection the client ends after sending `bytes` (and, with `answered`, after
// reading the answer to them). A client that half-closes it reads `answer` first,
// where one is given: nothing at all when it is empty.
struct EndedConnection {
    std::string name;
    std::string bytes;
    Ending ending = Ending::close;
    bool answered = false;
    std::optional<std::string> answer;
};

// The inodes of the sockets this process holds: the server's among them.
std::set<ino_t> held_sockets() {
    std::set<ino_t> held;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", failed)) {
        struct stat target {};
        if (::stat(entry.path().c_str(), &target) == 0 && S_ISSOCK(target.st_mode)) held.insert(target.st_ino);
    }
    return held;
}

// The server's side of a connection that a descriptor still holds, as the system's table lists it.
struct ServerSide {
    ino_t inode = 0;
    bool unread = false;
};

// The server's side of each connection to `server` that a descriptor still holds,
// by the client's port. A socket that only the kernel holds is listed under no inode
// (a port may have one of those and a new connection at once); a reset one is not
// listed at all.
std::map<std::uint16_t, ServerSide> server_sides(const tcp::endpoint& server) {
    std::map<std::uint16_t, ServerSide> sides;
    const std::string server_end = fmt::format(":{:04X}", server.port());
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout;
        ino_t inode = 0;
        fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        if (!local_address.ends_with(server_end) || inode == 0) continue;
        const auto client_port = std::stoul(remote_address.substr(remote_address.find(':') + 1), nullptr, 16);
        // "tx_queue:rx_queue", in hex.
        sides[static_cast<std::uint16_t>(client_port)] = {inode, !queues.ends_with(":00000000")};
    }
    return sides;
}

// Reads `fd` until `complete` holds for what arrived, within `bound`.
template <typename Predicate>
bool read_until(int fd, std::chrono::milliseconds bound, Predicate complete) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string bytes;
    while (!complete(bytes)) {
        const auto more = next_bytes(fd, deadline);
        if (!more || more->empty()) return false;
        bytes += *more;
    }
    return true;
}

// Whether `bytes`, from the server, hold a HEADERS frame that ends stream 1.
bool stream_one_answered(std::string_view bytes) {
    const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
    for (std::size_t at = 0; at + 9 <= bytes.size();) {
        const std::size_t length = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
        const std::uint32_t stream = (byte(at + 5) & 0x7f) << 24 | byte(at + 6) << 16 | byte(at + 7) << 8 | byte(at + 8);
        if (byte(at + 3) == h2_headers && (byte(at + 4) & end_stream) && stream == 1 && at + 9 + length <= bytes.size())
            return true;
        at += 9 + length;
    }
    return false;
}

// A client that has half-closed its connection, reading what the server sends until its end.
struct HalfClosed {
    const EndedConnection* connection;
    int fd;
    std::string received;
    bool ended = false;

    void read_on() {
        char chunk[4096];
        for (ssize_t n; !ended && (n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) != 0;) {
            if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
            else if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            else break;
        }
        ended = true;
    }
};

// A client opens every connection in `connections`, and once the server has taken in
// what each sent, ends them all at once, as a browser drops connections it opened
// ahead: the server lets each one go well inside the head limit (which would end
// them anyway), and one that was only half-closed reads the server's end. Each counts
// among the connections without the token for a while, so there must be fewer of
// them than the cap.
void expect_let_go(const tcp::endpoint& server, const std::vector<EndedConnection>& connections) {
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(server::request_head_limit / 3);
    const std::set<ino_t> before = held_sockets();
    std::map<std::uint16_t, std::string> names;
    std::vector<int> opened;
    for (const auto& connection : connections) {
        const int fd = connect_and_send(server, connection.bytes);
        opened.push_back(fd);
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
        names[ntohs(local.sin_port)] = connection.name;
    }
    // The server waits for more from each: an end that comes first is met by its first read.
    ASSERT_TRUE(until(std::chrono::steady_clock::now() + bound, [&] {
        const auto sides = server_sides(server);
        return std::ranges::all_of(names, [&](const auto& client) {
            const auto side = sides.find(client.first);
            return side != sides.end() && !side->second.unread;
        });
    }, 10ms)) << "the server did not take in every connection";
    std::vector<HalfClosed> half_closed;
    std::set<ino_t> clients;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const auto& connection = connections[i];
        const int fd = opened[i];
        if (connection.answered) {
            const bool http2 = connection.bytes.starts_with(server::http2_preface);
            ASSERT_TRUE(read_until(fd, bound, [&](std::string_view bytes) {
                return http2 ? stream_one_answered(bytes) : bytes.find("\r\n\r\n") != std::string_view::npos;
            })) << connection.name << ": no answer";
        }
        if (connection.ending == Ending::half_close) {
            struct stat own {};
            ASSERT_EQ(::fstat(fd, &own), 0);
            ::shutdown(fd, SHUT_WR);
            half_closed.push_back({&connection, fd, {}});
            clients.insert(own.st_ino);
            continue;
        }
        if (connection.ending == Ending::reset) {
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(fd);
    }
    // The server's sockets for these connections that a descriptor still holds.
    std::set<ino_t> open;
    const bool let_go = until(std::chrono::steady_clock::now() + bound, [&] {
        open.clear();
        for (const ino_t socket : held_sockets())
            if (!before.contains(socket) && !clients.contains(socket)) open.insert(socket);
        for (auto& client : half_closed) client.read_on();
        return open.empty() && std::ranges::all_of(half_closed, &HalfClosed::ended);
    }, 10ms);
    std::string held;
    for (const auto& [port, side] : server_sides(server))
        if (open.contains(side.inode) && names.contains(port)) held += "\n  " + names[port];
    EXPECT_TRUE(let_go) << open.size() << " of " << connections.size() << " still open on the server's side:" << held;
    for (auto& client : half_closed) {
        EXPECT_TRUE(client.ended) << client.connection->name << ": the client saw no end";
        if (const auto& answer = client.connection->answer) {
            const bool as_expected = answer->empty() ? client.received.empty() : client.received.starts_with(*answer);
            EXPECT_TRUE(as_expected) << client.connection->name << ": expected " << (answer->empty() ? "nothing" : *answer)
                                     << ", read " << client.received;
        }
        ::close(client.fd);
    }
}

// `bytes` cut after each of its bytes but the last, from `first_cut` on, and ended in
// each way; `answer(cut)` is what a client that half-closed reads first.
template <typename Answer>
std::vector<EndedConnection> every_cut(std::string_view protocol, const std::string& bytes, std::size_t first_cut,
                                       Answer answer) {
    std::vector<EndedConnection> cuts;
    for (const auto& [ending, how] : endings)
        for (std::size_t cut = first_cut; cut < bytes.size(); ++cut)
            cuts.push_back({fmt::format("{} {} after {} bytes", protocol, how, cut), bytes.substr(0, cut), ending, false,
                            answer(cut)});
    return cuts;
}

TEST_F(ConnectionLimitsTest, AClientThatEndsItsConnectionBeforeAWholeRequestIsLetGoAtOnce) {
    // A request that starts like the preface, then shows the token, then has a body:
    // cut anywhere it is refused as a request cut short, and a client that sent
    // nothing is let go without a word. The preface cut short is such a request too.
    const std::string http1 = std::string("POST /session HTTP/1.1\r\nHost: localhost\r\nAuthorization: ") + test_token +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    const auto refused = [](std::size_t cut) { return std::optional<std::string>(cut == 0 ? "" : "HTTP/1.1 400 "); };
    std::vector<EndedConnection> connections = every_cut("HTTP/1.1", http1, 0, refused);
    std::ranges::move(every_cut("HTTP/2", h2_answered_request, 1,
                                [&](std::size_t cut) {
                                    return cut < server::http2_preface.size() ? refused(cut) : std::nullopt;
                                }),
                      std::back_inserter(connections));
    const std::size_t at_once = server::UnauthenticatedConnections::default_cap() / 2;
    for (std::size_t first = 0; first < connections.size() && !HasFailure(); first += at_once) {
        const auto last = connections.begin() + static_cast<std::ptrdiff_t>(std::min(connections.size(), first + at_once));
        expect_let_go(endpoint, {connections.begin() + static_cast<std::ptrdiff_t>(first), last});
    }
}

TEST_F(ConnectionLimitsTest, AnIdleConnectionTheClientEndsIsLetGoAtOnce) {
    const std::string http1_request =
        std::string("GET /nothing HTTP/1.1\r\nHost: localhost\r\nAuthorization: ") + test_token + "\r\n\r\n";
    const std::string http1_preflight = "OPTIONS /session HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string h2_preflight =
        h2_opening + h2_frame(h2_headers, end_stream | end_headers, 1,
                              hpack_literal(":method", "OPTIONS") + "\x86" /* :scheme http */ +
                                  hpack_literal(":path", "/session") + hpack_literal(":authority", "localhost"));
    std::vector<EndedConnection> connections;
    for (const auto& [ending, how] : endings) {
        for (const auto& [kind, bytes] : {std::pair{"HTTP/1.1 with the token", http1_request},
                                          {"HTTP/1.1 without the token", http1_preflight},
                                          {"HTTP/2 with the token", h2_answered_request},
                                          {"HTTP/2 without the token", h2_preflight}})
            connections.push_back({fmt::format("{} {} when idle", kind, how), bytes, ending, true, std::nullopt});
    }
    expect_let_go(endpoint, connections);
}

}  // namespace
}  // namespace vemlar::test_support
