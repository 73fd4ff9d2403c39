// The local server against what a stalled or hostile client does, and the
// settings store against kills, measured as a user would meet them:
//   stalled-page    a page stops reading its session socket for 60 s while the
//                   program prints without end: the server's memory, then whether
//                   the stream goes on complete and in order once the page reads;
//   runs            threads and descriptors of the server around 600 finished runs;
//   half-requests   1,000 connections that send half a request head and stall:
//                   whether a dashboard request is still answered, and how many of
//                   them the server has closed after 60 s (with the default
//                   descriptor limit, then with a limit of 1,024);
//   settings-kills  300 writers of settings.json killed at random moments: torn
//                   files, and temporary files left in the settings folder;
//   tokenless-stalls  1,000 connections without the token opened 10 ms apart, each
//                   stalling in one phase before the token is known (mid-head, or
//                   a whole head and 10 of 100 body bytes; over HTTP/1.1 and over
//                   HTTP/2): how long a request with the token takes on a new
//                   connection, over each protocol, and when the server has let go
//                   of every stalled connection;
//   tokenless-memory  256 HTTP/2 connections without the token, each with a window
//                   of 0 and 128 WebSocket CONNECTs whose header lists are just
//                   under 64 KiB (1,900 small fields), then just under 16 KiB (400):
//                   the server's memory before, at its peak, and 10 s after they
//                   close, and how long a request with the token takes on a new
//                   connection meanwhile.
// Each server runs in a child process of its own, so that its memory, threads
// and descriptors are its own. Run by hand, never by ctest:
//   vemlar_robustness_bench [stalled-page] [runs] [half-requests] [settings-kills] [tokenless-stalls]
//                           [tokenless-memory]
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "desktop/runtime.hpp"
#include "server/server.hpp"
#include "settings/settings.hpp"
#include "support/recording_app.hpp"
#include "server/h2_client.hpp"
#include "support/sandbox_page.hpp"
#include "support/server_process.hpp"

namespace {

using namespace vemlar::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* TOKEN = "BenchTokenRobustness0123456789ab";

// Every server here serves with the same token.
class ServerProcess : public vemlar::bench::ServerProcess {
public:
    explicit ServerProcess(rlim_t descriptor_limit = 0) : vemlar::bench::ServerProcess(TOKEN, descriptor_limit) {}
};

// The output of `seq`, checked line by line as it arrives in frames of any size.
class Sequence {
public:
    void feed(const std::string& bytes) {
        bytes_ += bytes.size();
        carry_ += bytes;
        std::size_t begin = 0;
        for (std::size_t end; (end = carry_.find("\r\n", begin)) != std::string::npos; begin = end + 2) {
            const std::string_view line(carry_.data() + begin, end - begin);
            // The key that started the program is echoed first, as an empty line.
            if (line.empty() && next_ == 1) continue;
            std::uint64_t value = 0;
            const auto parsed = std::from_chars(line.data(), line.data() + line.size(), value);
            if (parsed.ec != std::errc() || parsed.ptr != line.data() + line.size() || value != next_) in_order_ = false;
            next_ = value + 1;
        }
        carry_.erase(0, begin);
    }
    std::size_t bytes() const { return bytes_; }
    bool in_order() const { return in_order_; }
    std::uint64_t last() const { return next_ - 1; }

private:
    std::string carry_;
    std::uint64_t next_ = 1;
    std::size_t bytes_ = 0;
    bool in_order_ = true;
};

void read_until(websocket::stream<tcp::socket>& ws, Sequence& sequence, std::size_t total) {
    beast::flat_buffer buffer;
    while (sequence.bytes() < total) {
        ws.read(buffer);
        if (!ws.got_binary()) throw std::runtime_error("the run ended early");
        sequence.feed(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
    }
}

void stalled_page() {
    constexpr auto stall = 60s;
    constexpr long give_up_mib = 1024;
    ServerProcess server;
    Page page(server.endpoint(), TOKEN);
    const auto session = page.create_session();
    auto ws = page.terminal(session);
    const long idle = server.rss_mib();
    page.start(session, gated("exec seq 1 1000000000000"));
    ws->write(asio::buffer(std::string("\n")));
    Sequence sequence;
    read_until(*ws, sequence, 1 << 20);
    std::printf("stalled page: idle %ld MiB; page stops reading after %zu bytes\n", idle, sequence.bytes());
    const auto stalled = Clock::now();
    long peak = 0;
    for (auto elapsed = 0s; elapsed < stall;) {
        std::this_thread::sleep_for(5s);
        elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - stalled);
        const long rss = server.rss_mib();
        peak = std::max(peak, rss);
        std::printf("  after %2lld s: %ld MiB\n", static_cast<long long>(elapsed.count()), rss);
        if (rss - idle > give_up_mib) {
            std::printf("  (stall ended early: more than %ld MiB above idle)\n", give_up_mib);
            break;
        }
    }
    std::fflush(stdout);
    const std::size_t resumed_at = sequence.bytes();
    read_until(*ws, sequence, resumed_at + (256u << 20));
    std::printf("  peak %ld MiB (idle %ld MiB); after reading 256 MiB more: in order %s, up to line %llu, "
                "server %ld MiB\n",
                peak, idle, sequence.in_order() ? "yes" : "NO", static_cast<unsigned long long>(sequence.last()),
                server.rss_mib());
}

void finished_runs() {
    constexpr int pages = 6, runs_each = 100;
    ServerProcess server;
    {
        Page warm_up(server.endpoint(), TOKEN);
        warm_up.start(warm_up.create_session(), {{"quiet", true}});
        warm_up.read_main();
    }
    std::this_thread::sleep_for(1s);
    const long threads = server.threads(), descriptors = server.descriptors();
    const auto started = Clock::now();
    std::vector<std::thread> workers;
    for (int p = 0; p < pages; ++p)
        workers.emplace_back([&] {
            Page page(server.endpoint(), TOKEN);
            // One session per run, as the page opens one per terminal.
            for (int run = 0; run < runs_each; ++run) {
                page.start(page.create_session(), {{"quiet", true}});
                page.read_main();
            }
        });
    for (auto& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // The last runs' own threads end just after their finish messages.
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
        if (server.threads() == threads && server.descriptors() == descriptors) break;
        std::this_thread::sleep_for(100ms);
    }
    std::printf("%d finished runs (%.1f s): threads %ld -> %ld, descriptors %ld -> %ld\n", pages * runs_each, seconds,
                threads, server.threads(), descriptors, server.descriptors());
}

constexpr std::string_view half_head = "GET / HTTP/1.1\r\nHost: localhost\r\n";

// A connection that has sent `bytes` and will send nothing more.
int stalled_connection(tcp::endpoint server, std::string_view bytes = half_head) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect");
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("write");
    return fd;
}

bool closed_by_peer(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A main socket and a new session, as the dashboard opens them; the time it
// took, or nothing when no answer came within 10 s.
std::optional<double> dashboard_request(tcp::endpoint server) {
    auto answered = std::make_shared<std::promise<double>>();
    auto future = answered->get_future();
    std::thread([server, answered] {
        try {
            const auto started = Clock::now();
            Page page(server, TOKEN);
            page.create_session();
            answered->set_value(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
            std::this_thread::sleep_for(1s);
        } catch (...) {
        }
    }).detach();
    if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return future.get();
}

void half_requests(rlim_t descriptor_limit) {
    constexpr int stalled_count = 1000;
    ServerProcess server(descriptor_limit);
    const long idle_descriptors = server.descriptors();
    std::vector<int> stalled;
    for (int i = 0; i < stalled_count; ++i) stalled.push_back(stalled_connection(server.endpoint()));
    std::printf("%d stalled half-requests, server descriptor limit %s:\n", stalled_count,
                descriptor_limit ? std::to_string(descriptor_limit).c_str() : "default");
    const auto opened = Clock::now();
    if (auto took = dashboard_request(server.endpoint()))
        std::printf("  dashboard request answered in %.1f ms\n", *took);
    else
        std::printf("  dashboard request NOT answered within 10 s\n");
    long peak = server.descriptors();
    for (auto elapsed = 0s; elapsed < 60s;) {
        std::this_thread::sleep_for(10s);
        elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - opened);
        peak = std::max(peak, server.descriptors());
        const auto closed = std::count_if(stalled.begin(), stalled.end(), closed_by_peer);
        std::printf("  after %2lld s: %ld of %d closed by the server; server descriptors %ld (idle %ld)\n",
                    static_cast<long long>(elapsed.count()), static_cast<long>(closed), stalled_count,
                    server.descriptors(), idle_descriptors);
    }
    for (int fd : stalled) ::close(fd);
}

using vemlar::test_support::end_headers;
using vemlar::test_support::h2_data;
using vemlar::test_support::h2_frame;
using vemlar::test_support::h2_headers;
using vemlar::test_support::h2_opening;
using vemlar::test_support::h2_settings;
using vemlar::test_support::hpack_literal;

struct Stall {
    const char* label;
    std::string bytes;
};

std::vector<Stall> stalls() {
    return {
        {"HTTP/1.1, mid-head", std::string(half_head)},
        {"HTTP/1.1, whole head and 10 of 100 body bytes",
         "POST /session HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
         "{\"clientId"},
        {"HTTP/2, mid-head", h2_opening + h2_frame(h2_headers, 0, 1, "\x82")},
        {"HTTP/2, whole head and 10 of 100 body bytes",
         h2_opening +
             h2_frame(h2_headers, end_headers, 1,
                      "\x83\x86" + hpack_literal(":path", "/session") + hpack_literal(":authority", "localhost") +
                          hpack_literal("content-type", "application/json") + hpack_literal("content-length", "100")) +
             h2_frame(h2_data, 0, 1, "{\"clientId")},
    };
}

// How long `request` took, in ms, or why it got no answer within 10 s.
std::string timed(std::function<void()> request) {
    auto answered = std::make_shared<std::promise<double>>();
    auto future = answered->get_future();
    std::thread([request = std::move(request), answered] {
        try {
            const auto started = Clock::now();
            request();
            answered->set_value(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        } catch (...) {
            answered->set_exception(std::current_exception());
        }
    }).detach();
    if (future.wait_for(10s) != std::future_status::ready) return "NOT answered within 10 s";
    try {
        return fmt::format("answered in {:.1f} ms", future.get());
    } catch (const std::exception& failure) {
        return fmt::format("REFUSED ({})", failure.what());
    }
}

void tokenless_stalls() {
    constexpr int stalled_count = 1000;
    constexpr auto pace = 10ms;
    const auto dashboard = [](tcp::endpoint endpoint) { Page(endpoint, TOKEN).create_session(); };
    const auto http2_request = [](tcp::endpoint endpoint) {
        vemlar::test_support::H2Connection h2(endpoint);
        const auto request = vemlar::test_support::make_request(http::verb::get, "/nowhere", {{"authorization", TOKEN}});
        if (h2.send(request).result() != http::status::not_found) throw std::runtime_error("not answered 404");
    };
    for (const auto& stall : stalls()) {
        ServerProcess server;
        // Once over each protocol first, so that what the server keeps after a first
        // request counts as idle.
        dashboard(server.endpoint());
        http2_request(server.endpoint());
        const long idle_descriptors = server.descriptors();
        std::vector<int> stalled;
        for (int i = 0; i < stalled_count; ++i) {
            if (i > 0) std::this_thread::sleep_for(pace);
            stalled.push_back(stalled_connection(server.endpoint(), stall.bytes));
        }
        const auto last_opened = Clock::now();
        std::printf("%d connections without the token, 10 ms apart, %s:\n", stalled_count, stall.label);
        std::printf("  dashboard over HTTP/1.1 (main socket, new session): %s\n",
                    timed([dashboard, endpoint = server.endpoint()] { dashboard(endpoint); }).c_str());
        std::printf("  request with the token over HTTP/2: %s\n", timed([http2_request, endpoint = server.endpoint()] { http2_request(endpoint); }).c_str());
        // Until the server has let go of them all: each client sees its end, and the
        // server's descriptors come back to where they were.
        std::vector<bool> closed(stalled.size(), false);
        std::optional<double> all_seen, let_go;
        long peak = server.descriptors();
        const auto since = [&] { return std::chrono::duration<double>(Clock::now() - last_opened).count(); };
        while ((!all_seen || !let_go) && since() < 120) {
            std::vector<pollfd> watched;
            for (std::size_t i = 0; i < stalled.size(); ++i)
                if (!closed[i]) watched.push_back({stalled[i], POLLIN, 0});
            ::poll(watched.data(), watched.size(), 500);
            for (const auto& entry : watched) {
                if (!entry.revents) continue;
                char sink[4096];
                const ssize_t n = ::recv(entry.fd, sink, sizeof sink, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN))
                    closed[std::find(stalled.begin(), stalled.end(), entry.fd) - stalled.begin()] = true;
            }
            if (!all_seen && std::ranges::all_of(closed, [](bool c) { return c; })) all_seen = since();
            const long descriptors = server.descriptors();
            peak = std::max(peak, descriptors);
            if (!let_go && descriptors <= idle_descriptors + 2) let_go = since();
        }
        const auto when = [](const std::optional<double>& at) {
            return at ? fmt::format("{:.1f} s", *at) : std::string("NOT within 120 s");
        };
        std::printf("  after the last was opened: every client saw its end by %s; the server let go of all "
                    "by %s (descriptors at most %ld, at the end %ld, idle %ld)\n",
                    when(all_seen).c_str(), when(let_go).c_str(), peak, server.descriptors(), idle_descriptors);
        std::fflush(stdout);
        for (int fd : stalled) ::close(fd);
    }
}

// What one attacking connection sends: the preface, SETTINGS with a window of 0,
// then 128 extended CONNECTs to the main socket without the token, each with
// `count` one-letter fields more (1,900 make a header list just under 64 KiB as
// the limit counts it).
std::string window_zero_connects(int count) {
    std::string fields;
    // :method CONNECT, :scheme http, :path /ws, :authority, :protocol, the version.
    fields += hpack_literal(":method", "CONNECT") + "\x86" + hpack_literal(":path", "/ws") +
              hpack_literal(":authority", "localhost") + hpack_literal(":protocol", "websocket") +
              hpack_literal("sec-websocket-version", "13");
    for (int i = 0; i < count; ++i)
        fields += hpack_literal(std::string(1, static_cast<char>('a' + i % 26)), std::string(1, static_cast<char>('0' + i % 10)));
    std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                        h2_frame(h2_settings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6) /* window 0 */);
    for (std::uint32_t stream = 1; stream < 256; stream += 2) bytes += h2_frame(h2_headers, end_headers, stream, fields);
    return bytes;
}

void tokenless_memory(int fields) {
    constexpr int attackers = 256;
    constexpr long give_up_mib = 8 * 1024;
    ServerProcess server;
    const auto dashboard = [](tcp::endpoint endpoint) { Page(endpoint, TOKEN).create_session(); };
    const auto http2_request = [](tcp::endpoint endpoint) {
        vemlar::test_support::H2Connection h2(endpoint);
        const auto request = vemlar::test_support::make_request(http::verb::get, "/nowhere", {{"authorization", TOKEN}});
        if (h2.send(request).result() != http::status::not_found) throw std::runtime_error("not answered 404");
    };
    dashboard(server.endpoint());
    http2_request(server.endpoint());
    const long start = server.rss_mib();

    std::atomic<long> peak = start;
    std::atomic<bool> sampling = true, too_much = false;
    std::thread sampler([&] {
        while (sampling) {
            const long rss = server.rss_mib();
            peak = std::max(peak.load(), rss);
            if (rss - start > give_up_mib) too_much = true;
            std::this_thread::sleep_for(50ms);
        }
    });
    const std::string attack = window_zero_connects(fields);
    std::vector<int> connections(attackers, -1);
    std::vector<std::thread> senders;
    std::atomic<int> sent = 0, senders_done = 0;
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([&, t] {
            for (int i = t; i < attackers && !too_much; i += 8) {
                connections[i] = stalled_connection(server.endpoint(), "");
                for (std::size_t at = 0; at < attack.size() && !too_much;) {
                    const ssize_t n = ::send(connections[i], attack.data() + at,
                                             std::min<std::size_t>(attack.size() - at, 1 << 16), MSG_NOSIGNAL);
                    if (n <= 0) break;
                    at += static_cast<std::size_t>(n);
                }
                ++sent;
            }
            ++senders_done;
        });
    // The page meanwhile, once half the attack is in.
    while (sent < attackers / 2 && senders_done < 8) std::this_thread::sleep_for(10ms);
    const std::string during_http1 = timed([dashboard, endpoint = server.endpoint()] { dashboard(endpoint); });
    const std::string during_http2 = timed([http2_request, endpoint = server.endpoint()] { http2_request(endpoint); });
    for (auto& sender : senders) sender.join();
    // What the server holds once it has taken in the whole attack.
    std::this_thread::sleep_for(2s);
    const long held = server.rss_mib();
    for (int fd : connections)
        if (fd >= 0) ::close(fd);
    const auto closed = Clock::now();
    std::this_thread::sleep_until(closed + 10s);
    sampling = false;
    sampler.join();
    std::printf("%d HTTP/2 connections without the token, window 0, 128 CONNECTs of %d fields each%s:\n", attackers,
                fields, too_much ? " (cut short past 8 GiB)" : "");
    std::printf("  server RSS: %ld MiB before, %ld MiB at the peak (+%ld), %ld MiB with the attack in (+%ld), "
                "%ld MiB 10 s after the connections closed (+%ld)\n",
                start, peak.load(), peak - start, held, held - start, server.rss_mib(), server.rss_mib() - start);
    std::printf("  during the attack: dashboard over HTTP/1.1 %s; request with the token over HTTP/2 %s\n",
                during_http1.c_str(), during_http2.c_str());
}

// Writes settings.json without end until killed.
[[noreturn]] void write_settings_forever(const fs::path& file) {
    for (unsigned i = 0;; ++i) (void)vemlar::settings::set_setting_in_file(file, "wsl_distro", fmt::format("Box-{}", i));
}

void settings_kills() {
    constexpr int kills = 300;
    const fs::path folder = fs::path(std::getenv("XDG_DATA_HOME")) / "kills";
    const fs::path file = folder / "settings.json";
    if (!vemlar::settings::set_setting_in_file(file, "staging_mode", true)) throw std::runtime_error("settings");
    std::mt19937 random(42);
    int torn = 0;
    for (int i = 0; i < kills; ++i) {
        const pid_t writer = ::fork();
        if (writer == 0) write_settings_forever(file);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(1000, 20000)(random)));
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        // A torn file reads as an empty object, and loses the member set first.
        if (!vemlar::settings::staging_mode_on(vemlar::settings::load_settings_file(file))) ++torn;
    }
    const std::regex temporary(R"(settings\.json\.[0-9]+\.[0-9]+\.tmp)");
    int left = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (std::regex_match(entry.path().filename().string(), temporary)) ++left;
    std::printf("%d writers killed: %d torn files, %d temporary files left in the settings folder\n", kills, torn,
                left);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> wanted(argv + 1, argv + argc);
    if (wanted.empty())
        wanted = {"settings-kills", "runs", "stalled-page", "half-requests", "tokenless-stalls", "tokenless-memory"};
    Workspace workspace;
    if (!vemlar::settings::set_setting(vemlar::test_support::recording_handle(), "wsl_distro", "Box")) return 1;
    for (const auto& name : wanted) {
        if (name == "stalled-page") stalled_page();
        else if (name == "runs") finished_runs();
        else if (name == "half-requests") {
            half_requests(0);
            half_requests(1024);
        } else if (name == "settings-kills") settings_kills();
        else if (name == "tokenless-stalls") tokenless_stalls();
        else if (name == "tokenless-memory") {
            tokenless_memory(1900);
            tokenless_memory(400);
        }
        else {
            std::fprintf(stderr, "unknown measurement: %s\n", name.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    workspace.remove();
    // Threads still waiting for a server that never answered end with the process.
    std::_Exit(0);
}
