// Terminal runs under load, measured in one go:
//  0. first byte of a login shell: the start request (and the whole connect)
//     to the first output byte on the session socket, against a bare
//     pseudo-terminal read loop (forkpty, read) in a small process of its own,
//     both starting the same login shell through the wsl.exe stand-in (a host
//     distribution), one run of each in turn;
//  1. bulk output: `cat` of a 150 MiB file without line ends through the
//     pseudo-terminal, the server and the session socket to a loopback client,
//     against a bare read loop on a pseudo-terminal running the same command;
//  2. keystroke echo round trip through the session socket with `stty raw -echo`;
//  3. resident memory of 100 finished runs whose threads are still parked.
// Runs 1 to 3 go through the wsl.exe stand-in into a sandbox distribution that
// holds the tool's fixture, exactly as the tests do. Run by hand; never by ctest.
// One section can be run alone: first-byte, bulk, echo or parked.
// BENCH_WORKERS sets the server runtime's thread count (default: one per core).
// BENCH_BALLAST_MIB (default 150) gives this process the touched heap of the
// desktop program with its web views loaded, so that starting a command from
// it costs what it costs there.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/runtime.hpp"
#include "pty/pty.hpp"
#include "server/h2_client.hpp"
#include "support/sandbox_page.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "settings/settings.hpp"
#include "support/recording_app.hpp"
#include "wsl/registry.hpp"

extern char** environ;

namespace {

// The namespace and type names of the benchmarks' shared support.
using namespace vemlar::bench;
using Clock = std::chrono::steady_clock;

constexpr const char* TOKEN = "BenchToken0123456789abcdefghijkl";
constexpr std::size_t BULK_BYTES = 150u << 20;
constexpr int ECHO_SAMPLES = 2000;
constexpr int PARKED_RUNS = 100;
constexpr int FIRST_BYTE_RUNS = 50;
// The main socket's fixed pause before "opened".
constexpr double OPENED_DELAY_MS = 50;
// The plain-shell distribution of the shared sandbox.
constexpr const char* SHELL_DISTRO = "Host";

// The shared sandbox, plus the file that bulk output prints.
struct TerminalWorkspace : vemlar::bench::Workspace {
    fs::path bulk_file = root / "bulk";
    TerminalWorkspace() {
        std::ofstream out(bulk_file, std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (std::size_t i = 0; i < BULK_BYTES / block.size(); ++i) out << block;
    }
};

class TerminalPage : public vemlar::bench::Page {
public:
    explicit TerminalPage(tcp::endpoint server) : vemlar::bench::Page(server, TOKEN) {}
};

using vemlar::bench::gated;

double served_bulk(TerminalPage& page, const fs::path& file) {
    const auto session = page.create_session();
    auto ws = page.terminal(session);
    page.start(session, gated("exec cat " + file.string()));
    ws->binary(true);
    const auto started = Clock::now();
    ws->write(asio::buffer(std::string("\n")));
    std::size_t bytes = 0;
    beast::flat_buffer buffer;
    // The clock stops at the end-of-run line: every byte of output came before it,
    // and the Close frame follows only after a fixed pause.
    for (;;) {
        ws->read(buffer);
        if (!ws->got_binary()) break;
        bytes += buffer.size();
        buffer.consume(buffer.size());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    boost::system::error_code ec;
    while (!ec) ws->read(buffer, ec);
    page.read_main();
    std::printf("  served: %zu bytes in %.3f s\n", bytes, seconds);
    return static_cast<double>(bytes) / seconds;
}

// The gated fixture in a pseudo-terminal of our own, read without the server.
struct BareRun {
    std::unique_ptr<vemlar::pty::PtyReader> reader;
    std::unique_ptr<vemlar::pty::PtyWriter> writer;
    vemlar::pty::Child child;
};

BareRun start_bare(const std::string& script) {
    const fs::path config = fs::path(std::getenv("TMPDIR")) / "bare.jsonc";
    std::ofstream(config) << gated(script).dump();
    auto pair = vemlar::pty::open_pty({24, 80, 0, 0});
    vemlar::pty::CommandBuilder command("wsl.exe");
    for (const char* arg : {"-d", "Box", "--", "/usr/local/bin/vemlar", "export", "-p"}) command.arg(arg);
    command.arg(config.string()).env("TERM", "xterm-color").env("FORCE_COLOR", "1");
    auto child = pair->slave.spawn_command(command);
    { vemlar::pty::SlavePty released = std::move(pair->slave); }
    auto reader = pair->master.try_clone_reader();
    auto writer = pair->master.take_writer();
    return {std::move(*reader), std::move(*writer), std::move(*child)};
}
// The same run with the session socket on an HTTP/2 stream (extended CONNECT),
// the client's stream window as large as a browser's.
double served_bulk_http2(TerminalPage& page, const tcp::endpoint& server, const fs::path& file) {
    const auto session = page.create_session();
    vemlar::test_support::H2Connection h2(server, 6 << 20);
    auto ws = vemlar::test_support::accepted(h2.connect_websocket("/ws/session/" + session, std::string(TOKEN)));
    page.start(session, gated("exec cat " + file.string()));
    const auto started = Clock::now();
    ws->send_binary("\n");
    std::size_t bytes = 0;
    for (;;) {
        const auto frame = ws->read();
        if (frame.text) break;
        bytes += frame.payload.size();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    try {
        for (;;) ws->read();
    } catch (const boost::system::system_error&) {
    }
    page.read_main();
    std::printf("  served over HTTP/2: %zu bytes in %.3f s\n", bytes, seconds);
    return static_cast<double>(bytes) / seconds;
}


double bare_bulk(const fs::path& file) {
    auto run = start_bare("exec cat " + file.string());
    const auto started = Clock::now();
    (void)run.writer->write_all(std::as_bytes(std::span("\n", 1)));
    std::byte buffer[4096];
    std::size_t bytes = 0;
    while (auto n = run.reader->read(buffer)) {
        if (*n == 0) break;
        bytes += *n;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    (void)run.child.wait();
    std::printf("  bare:   %zu bytes in %.3f s\n", bytes, seconds);
    return static_cast<double>(bytes) / seconds;
}

struct Percentiles {
    double p50, p99;
};

Percentiles percentiles(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 99 / 100)]};
}

const std::string ECHO_SCRIPT =
    "stty raw -echo; printf R; exec dd bs=1 count=" + std::to_string(ECHO_SAMPLES) + " status=none";

Percentiles bare_echo() {
    auto run = start_bare(ECHO_SCRIPT);
    (void)run.writer->write_all(std::as_bytes(std::span("\n", 1)));
    std::byte buffer[4096];
    for (std::string seen; seen.find('R') == std::string::npos;) {
        auto n = run.reader->read(buffer);
        if (!n || *n == 0) return {0, 0};
        seen.append(reinterpret_cast<const char*>(buffer), *n);
    }
    std::vector<double> micros;
    for (int i = 0; i < ECHO_SAMPLES; ++i) {
        const auto sent = Clock::now();
        (void)run.writer->write_all(std::as_bytes(std::span("k", 1)));
        (void)run.reader->read(buffer);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    while (auto n = run.reader->read(buffer))
        if (*n == 0) break;
    (void)run.child.wait();
    return percentiles(std::move(micros));
}

Percentiles served_echo(TerminalPage& page) {
    const auto session = page.create_session();
    auto ws = page.terminal(session);
    page.start(session, gated(ECHO_SCRIPT));
    ws->binary(true);
    ws->write(asio::buffer(std::string("\n")));
    beast::flat_buffer buffer;
    std::string seen;
    while (seen.find('R') == std::string::npos) {
        ws->read(buffer);
        seen += beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
    }
    std::vector<double> micros;
    for (int i = 0; i < ECHO_SAMPLES; ++i) {
        const auto sent = Clock::now();
        ws->write(asio::buffer(std::string("k")));
        ws->read(buffer);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        buffer.consume(buffer.size());
    }
    boost::system::error_code ec;
    while (!ec) ws->read(buffer, ec);
    page.read_main();
    return percentiles(std::move(micros));
}

void echo_round_trip(TerminalPage& page) {
    const auto bare = bare_echo();
    const auto served = served_echo(page);
    std::printf("echo round trip over %d keys, us:\n", ECHO_SAMPLES);
    std::printf("  bare pty:  p50 %5.0f  p99 %5.0f\n", bare.p50, bare.p99);
    std::printf("  served:    p50 %5.0f  p99 %5.0f  ratio p50 %.2f\n", served.p50, served.p99, served.p50 / bare.p50);
}


// Reads the terminal until its output ends (EIO once the shell has gone).
void drain(int fd) {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0 || errno == EINTR) {
    }
}

// The bare loop, in a small single-threaded process of its own: forkpty the
// same shell with the same variables and folder the server gives it, and time
// the first read. One run for each line read on standard input; each figure
// (microseconds) goes out as a line.
int bare_first_byte() {
    const char* home = std::getenv("HOME");
    for (std::string line; std::getline(std::cin, line);) {
        winsize size{24, 80, 0, 0};
        int master = -1;
        const auto started = Clock::now();
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
        if (pid < 0) return 1;
        if (pid == 0) {
            ::setenv("TERM", "xterm-color", 1);
            ::setenv("FORCE_COLOR", "1", 1);
            if (home) (void)::chdir(home);
            ::execlp("wsl.exe", "wsl.exe", "-d", SHELL_DISTRO, nullptr);
            ::_exit(127);
        }
        char byte[4096];
        if (::read(master, byte, sizeof byte) <= 0) return 1;
        const double micros = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
        std::cout << micros << std::endl;
        (void)::write(master, "exit\n", 5);
        drain(master);
        ::close(master);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return 0;
}

// The bare loop's process, kept for the whole section so that its runs take
// turns with the server's.
class BareLoop {
public:
    BareLoop() {
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, to[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, from[1], 1);
        char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--bare-first-byte"), nullptr};
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(to[0]);
        ::close(from[1]);
        to_ = ::fdopen(to[1], "w");
        from_ = ::fdopen(from[0], "r");
    }
    ~BareLoop() {
        if (to_) std::fclose(to_);
        if (from_) std::fclose(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // One run, in milliseconds.
    std::optional<double> run() {
        double micros = 0;
        if (pid_ <= 0 || std::fputs("run\n", to_) < 0 || std::fflush(to_) != 0) return std::nullopt;
        if (std::fscanf(from_, "%lf", &micros) != 1) return std::nullopt;
        return micros / 1000;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

struct ServedFirstByte {
    double from_start_ms, from_connect_ms;
};

// One whole page road: main socket, session, session socket, start; the shell
// is then told to exit and the run is followed to its finish message.
ServedFirstByte served_first_byte(tcp::endpoint server) {
    const auto connect = Clock::now();
    TerminalPage page(server);
    const auto session = page.create_session();
    auto ws = page.terminal(session);
    const auto start = Clock::now();
    page.start_shell(session);
    beast::flat_buffer buffer;
    ws->read(buffer);
    const auto first = Clock::now();
    ws->binary(true);
    ws->write(asio::buffer(std::string("exit\n")));
    boost::system::error_code ec;
    while (!ec) ws->read(buffer, ec);
    page.read_main();
    return {std::chrono::duration<double, std::milli>(first - start).count(),
            std::chrono::duration<double, std::milli>(first - connect).count() - OPENED_DELAY_MS};
}

void first_byte(tcp::endpoint server) {
    std::printf("first byte of a login shell (wsl.exe -d %s), %d runs each, in turn, ms:\n", SHELL_DISTRO,
                FIRST_BYTE_RUNS);
    std::vector<double> bare, from_start, from_connect;
    // Warm-up: the runtime's first thread, the shell's files in the page cache.
    BareLoop bare_loop;
    (void)served_first_byte(server);
    (void)bare_loop.run();
    for (int i = 0; i < FIRST_BYTE_RUNS; ++i) {
        const auto run = served_first_byte(server);
        from_start.push_back(run.from_start_ms);
        from_connect.push_back(run.from_connect_ms);
        const auto alone = bare_loop.run();
        if (!alone) {
            std::printf("  the bare loop failed\n");
            return;
        }
        bare.push_back(*alone);
    }
    const auto base = percentiles(bare), start = percentiles(from_start), whole = percentiles(from_connect);
    std::printf("  bare pty loop:                       p50 %6.2f  p99 %6.2f\n", base.p50, base.p99);
    std::printf("  served, start request to first byte: p50 %6.2f  p99 %6.2f  ratio p50 %.2f\n", start.p50,
                start.p99, start.p50 / base.p50);
    std::printf("  served, connect to first byte - %.0f:  p50 %6.2f  p99 %6.2f  ratio p50 %.2f\n", OPENED_DELAY_MS,
                whole.p50, whole.p99, whole.p50 / base.p50);
}

// Heap that a page fault has made real, as the web views' is.
std::vector<char> ballast() {
    const char* asked = std::getenv("BENCH_BALLAST_MIB");
    const std::size_t mib = asked ? static_cast<std::size_t>(std::atol(asked)) : 150;
    std::vector<char> heap(mib << 20);
    for (std::size_t i = 0; i < heap.size(); i += 4096) heap[i] = 1;
    return heap;
}

long status_field(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
    return -1;
}

void parked_runs(TerminalPage& page) {
    page.start(page.create_session(), {{"quiet", true}});
    page.read_main();
    const long rss_before = status_field("VmRSS:"), threads_before = status_field("Threads:");
    for (int i = 0; i < PARKED_RUNS; ++i) page.start(page.create_session(), {{"quiet", true}});
    for (int i = 0; i < PARKED_RUNS; ++i) page.read_main();
    const long rss_after = status_field("VmRSS:"), threads_after = status_field("Threads:");
    std::printf("%d finished runs with parked threads: RSS %ld -> %ld KiB (+%.1f KiB per run), threads %ld -> %ld\n",
                PARKED_RUNS, rss_before, rss_after, static_cast<double>(rss_after - rss_before) / PARKED_RUNS,
                threads_before, threads_after);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--bare-first-byte") return bare_first_byte();
    TerminalWorkspace workspace;
    const auto heap = ballast();
    auto app = vemlar::test_support::recording_handle();
    auto state = vemlar::server::make_server_state(app, TOKEN);
    vemlar::desktop::Runtime runtime(std::getenv("BENCH_WORKERS") ? std::atoi(std::getenv("BENCH_WORKERS")) : 0);
    auto bound = runtime.block_on(vemlar::server::start_listening(state, 0));
    if (!bound) return 1;
    // One section by name, or all of them.
    const std::string only = argc == 2 ? argv[1] : "";
    auto wanted = [&](std::string_view section) { return only.empty() || only == section; };
    if (wanted("first-byte")) {
        if (!vemlar::settings::set_setting(app, "wsl_distro", SHELL_DISTRO)) return 1;
        first_byte(*bound);
    }
    if (!vemlar::settings::set_setting(app, "wsl_distro", "Box")) return 1;
    TerminalPage page(*bound);
    if (wanted("bulk")) {
        std::printf("bulk output, %zu MiB without line ends:\n", BULK_BYTES >> 20);
        const double bare = bare_bulk(workspace.bulk_file);
        const double served = served_bulk(page, workspace.bulk_file);
        const double served_http2 = served_bulk_http2(page, *bound, workspace.bulk_file);
        std::printf("  bare %.1f MiB/s, served %.1f MiB/s, ratio %.3f\n", bare / (1 << 20), served / (1 << 20),
                    served / bare);
        std::printf("  served over HTTP/2 %.1f MiB/s, %.3f of HTTP/1.1\n", served_http2 / (1 << 20),
                    served_http2 / served);
    }
    if (wanted("echo")) echo_round_trip(page);
    if (wanted("parked")) parked_runs(page);
    std::fflush(stdout);
    workspace.remove();
    // Runs' parked threads and the runtime's tasks end with the process.
    std::_Exit(0);
}
