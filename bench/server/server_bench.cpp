// Local server under load: 1,000 main sockets open at once, then 10,000 sessions.
// The server runs in a child process so that its resident memory is its own.
// Prints connections/s, sessions/s, RSS per open main socket and the time from
// the upgrade request to "opened" beyond the fixed 50 ms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/server.hpp"
#include "support/server_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int main_sockets = 1000;
constexpr int sessions = 10000;
// Each connection posts 10000 / 8 = 1250 sessions. The division must come out even: a remainder
// would be dropped, created would stay below sessions and main would return 1.
constexpr int session_connections = 8;
constexpr const char* token = "BenchTokenBenchTokenBenchToken12";

// Lifts the soft limit to the hard one, as this process holds 1,000 client sockets at once. It
// runs before the server is forked, so the child inherits the raised limit too.
void raise_descriptor_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// CPU time (user and system) the process has used so far.
double cpu_ms(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may itself hold spaces or brackets, so splitting
    // starts after the last ')' and the space behind it. parts[0] is then field 3 of the line,
    // which makes parts[11] and parts[12] fields 14 and 15, user and system time in clock ticks.
    // At 100 ticks a second, 30 + 20 ticks give 500 ms.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> parts{std::istream_iterator<std::string>(fields), {}};
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(parts[11]) + std::stod(parts[12])) * 1000.0 / ticks;
}

// Owns one open connection: dropping it closes the client's end, so main keeps these for as long
// as the sockets must count as open.
struct OpenSocket {
    std::unique_ptr<websocket::stream<tcp::socket>> ws;
    std::string client_id;
    Clock::duration upgrade_to_opened{};
};

asio::awaitable<OpenSocket> open_main_socket(tcp::endpoint server) {
    auto executor = co_await asio::this_coro::executor;
    OpenSocket open{std::make_unique<websocket::stream<tcp::socket>>(executor), {}, {}};
    co_await open.ws->next_layer().async_connect(server, asio::use_awaitable);
    open.ws->next_layer().set_option(tcp::no_delay(true));
    // The token travels in the subprotocol header of the upgrade request. The decorator must be
    // set before the handshake, which is when the request is built.
    open.ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(http::field::sec_websocket_protocol, token); }));
    // The clock starts after the TCP connect, so the sample covers only the upgrade and the wait
    // for the first message.
    const auto start = Clock::now();
    co_await open.ws->async_handshake("localhost", "/ws", asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await open.ws->async_read(buffer, asio::use_awaitable);
    open.upgrade_to_opened = Clock::now() - start;
    // The first message must be JSON with data.clientId, which create_sessions sends back. A parse
    // error leaves the coroutine as an exception and is rethrown by get() in main.
    open.client_id = nlohmann::json::parse(beast::buffers_to_string(buffer.data()))["data"]["clientId"];
    co_return open;
}

// Sends its requests strictly one after another on one connection, so the number of these
// coroutines is the number of requests in flight. The parameters are taken by value because the
// coroutine runs on after the caller's statement has ended.
asio::awaitable<int> create_sessions(tcp::endpoint server, std::vector<std::string> client_ids, int count) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(server, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    // Lives across the loop, since a read may leave bytes in it that belong to the next response.
    beast::flat_buffer buffer;
    int created = 0;
    for (int i = 0; i < count; ++i) {
        http::request<http::string_body> request(http::verb::post, "/session", 11);
        request.set(http::field::host, "localhost");
        request.set(http::field::authorization, token);
        request.set(http::field::content_type, "application/json");
        // Goes round the client ids: with 1,000 ids and 1,250 requests, the first 250 ids get two
        // sessions from this connection and the rest get one.
        request.body() = nlohmann::json{{"clientId", client_ids[static_cast<std::size_t>(i) % client_ids.size()]}}.dump();
        request.prepare_payload();
        co_await http::async_write(socket, request, asio::use_awaitable);
        http::response<http::string_body> response;
        co_await http::async_read(socket, buffer, response, asio::use_awaitable);
        // Another status is left uncounted without ending the loop; the shortfall shows in main's
        // exit code.
        if (response.result() == http::status::ok) ++created;
    }
    co_return created;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print_latency(const char* label, std::vector<Clock::duration> samples) {
    std::ranges::sort(samples);
    auto beyond = [&](double q) {
        // Takes the sample at the rank rounded down: of 50 samples, the median is index 24 (24.5),
        // p99 is 48 (48.51) and the maximum 49. There must be at least one sample, or size() - 1
        // wraps round.
        return ms(samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]) - 50.0;
    };
    fmt::print("{}: upgrade to \"opened\" beyond 50 ms: median {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms\n", label,
               beyond(0.5), beyond(0.99), beyond(1.0));
}

}  // namespace

int main() {
    raise_descriptor_limit();
    // Forked before the client threads exist, because a fork carries over only the calling thread.
    vemlar::bench::ServerProcess server_process(token);
    const pid_t child = server_process.pid();
    const tcp::endpoint server = server_process.endpoint();

    asio::io_context io;
    // Keeps run() from returning in the threads while no coroutine is pending, as between the
    // phases below.
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

    // One connection at a time: the latency without contention.
    std::vector<Clock::duration> quiet;
    // get() waits for each socket before the next is spawned, and the temporary result closes it
    // at the end of the statement.
    for (int i = 0; i < 50; ++i) quiet.push_back(asio::co_spawn(io, open_main_socket(server), asio::use_future).get().upgrade_to_opened);
    // Read after the quiet round, so what the server allocates for its first connections is
    // already in the baseline.
    const long rss_before = server_process.rss_kib();

    const double cpu_before_open = cpu_ms(child), client_cpu_before_open = cpu_ms(::getpid());
    const auto start = Clock::now();
    std::vector<std::future<OpenSocket>> pending;
    // All are spawned before the first get(), which is what makes them overlap.
    for (int i = 0; i < main_sockets; ++i) pending.push_back(asio::co_spawn(io, open_main_socket(server), asio::use_future));
    std::vector<OpenSocket> open;
    for (auto& f : pending) open.push_back(f.get());
    const auto opened_all = Clock::now() - start;
    // The sockets must still be held in open here, or the difference would not show their memory.
    const long rss_after = server_process.rss_kib();
    const double cpu_open = cpu_ms(child) - cpu_before_open;
    const double client_cpu_open = cpu_ms(::getpid()) - client_cpu_before_open;

    std::vector<std::string> ids;
    std::vector<Clock::duration> loaded;
    for (auto& socket : open) {
        ids.push_back(socket.client_id);
        loaded.push_back(socket.upgrade_to_opened);
    }
    const double cpu_before_sessions = cpu_ms(child);
    const auto sessions_start = Clock::now();
    std::vector<std::future<int>> posting;
    for (int c = 0; c < session_connections; ++c)
        posting.push_back(asio::co_spawn(io, create_sessions(server, ids, sessions / session_connections), asio::use_future));
    int created = 0;
    for (auto& f : posting) created += f.get();
    const auto sessions_took = Clock::now() - sessions_start;
    const double cpu_sessions = cpu_ms(child) - cpu_before_sessions;

    fmt::print("main sockets open at once: {} in {:.1f} ms -> {:.0f} connections/s (each waits the fixed 50 ms)\n",
               open.size(), ms(opened_all), static_cast<double>(open.size()) / (ms(opened_all) / 1000.0));
    fmt::print("server CPU: {:.3f} ms per main socket opened, {:.3f} ms per session created\n",
               cpu_open / main_sockets, cpu_sessions / sessions);
    fmt::print("client CPU (same machine): {:.3f} ms per main socket opened\n", client_cpu_open / main_sockets);
    fmt::print("server RSS: {} KiB before, {} KiB with {} main sockets open -> {:.1f} KiB per open main socket\n",
               rss_before, rss_after, open.size(),
               static_cast<double>(rss_after - rss_before) / static_cast<double>(open.size()));
    print_latency("one at a time", quiet);
    print_latency("1,000 at once", loaded);
    fmt::print("sessions: {} created over {} keep-alive connections in {:.1f} ms -> {:.0f} sessions/s\n", created,
               session_connections, ms(sessions_took), created / (ms(sessions_took) / 1000.0));

    // The threads must be joined before their vector is destroyed, as destroying a joinable thread
    // ends the program. The sockets in open, declared after io, go before the context they use,
    // and the server process goes last.
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return created == sessions ? 0 : 1;
}
