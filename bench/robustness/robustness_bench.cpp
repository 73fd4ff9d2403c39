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
//                   files, and temporary files left in the settings folder.
// Each server runs in a child process of its own, so that its memory, threads
// and descriptors are its own. Run by hand, never by ctest:
//   vemlar_robustness_bench [stalled-page] [runs] [half-requests] [settings-kills]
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "desktop/runtime.hpp"
#include "server/server.hpp"
#include "settings/settings.hpp"
#include "support/recording_app.hpp"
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

int stalled_connection(tcp::endpoint server) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect");
    const std::string_view half = "GET / HTTP/1.1\r\nHost: localhost\r\n";
    if (::write(fd, half.data(), half.size()) != static_cast<ssize_t>(half.size())) throw std::runtime_error("write");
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
    if (wanted.empty()) wanted = {"settings-kills", "runs", "stalled-page", "half-requests"};
    Workspace workspace;
    if (!vemlar::settings::set_setting(vemlar::test_support::recording_handle(), "wsl_distro", "Box")) return 1;
    for (const auto& name : wanted) {
        if (name == "stalled-page") stalled_page();
        else if (name == "runs") finished_runs();
        else if (name == "half-requests") {
            half_requests(0);
            half_requests(1024);
        } else if (name == "settings-kills") settings_kills();
        else {
            std::fprintf(stderr, "unknown measurement: %s\n", name.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    // Threads still waiting for a server that never answered end with the process.
    std::_Exit(0);
}
