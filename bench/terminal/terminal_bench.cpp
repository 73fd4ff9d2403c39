// Terminal runs under load, measured in one go:
//  1. bulk output: `cat` of a 150 MiB file without line ends through the
//     pseudo-terminal, the server and the session socket to a loopback client,
//     against a bare read loop on a pseudo-terminal running the same command;
//  2. keystroke echo round trip through the session socket with `stty raw -echo`;
//  3. resident memory, threads and descriptors around 100 finished runs.
// Every run goes through the wsl.exe stand-in into a sandbox distribution that
// holds the tool's fixture, exactly as the tests do. Run by hand; never by ctest.
// BENCH_WORKERS sets the server runtime's thread count (default: one per core).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>

#include "desktop/runtime.hpp"
#include "pty/pty.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "settings/settings.hpp"
#include "support/recording_app.hpp"
#include "support/sandbox_page.hpp"

namespace {

using namespace vemlar::bench;
using Clock = std::chrono::steady_clock;

constexpr const char* TOKEN = "BenchToken0123456789abcdefghijkl";
constexpr std::size_t BULK_BYTES = 150u << 20;
constexpr int ECHO_SAMPLES = 2000;
constexpr int FINISHED_RUNS = 100;

fs::path make_bulk_file(const Workspace& workspace) {
    const fs::path file = workspace.root / "bulk";
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (std::size_t i = 0; i < BULK_BYTES / block.size(); ++i) out << block;
    return file;
}

double served_bulk(Page& page, const fs::path& file) {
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

double bare_bulk(const fs::path& file) {
    const fs::path config = fs::path(std::getenv("TMPDIR")) / "bare.jsonc";
    std::ofstream(config) << gated("exec cat " + file.string()).dump();
    auto pair = vemlar::pty::open_pty({24, 80, 0, 0});
    vemlar::pty::CommandBuilder command("wsl.exe");
    for (const char* arg : {"-d", "Box", "--", "/usr/local/bin/vemlar", "export", "-p"}) command.arg(arg);
    command.arg(config.string()).env("TERM", "xterm-color").env("FORCE_COLOR", "1");
    auto child = pair->slave.spawn_command(command);
    { vemlar::pty::SlavePty released = std::move(pair->slave); }
    auto reader = pair->master.try_clone_reader();
    auto writer = pair->master.take_writer();
    const auto started = Clock::now();
    (void)(*writer)->write_all(std::as_bytes(std::span("\n", 1)));
    std::byte buffer[4096];
    std::size_t bytes = 0;
    while (auto n = (*reader)->read(buffer)) {
        if (*n == 0) break;
        bytes += *n;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    (void)child->wait();
    std::printf("  bare:   %zu bytes in %.3f s\n", bytes, seconds);
    return static_cast<double>(bytes) / seconds;
}

void echo_round_trip(Page& page) {
    const auto session = page.create_session();
    auto ws = page.terminal(session);
    page.start(session, gated("stty raw -echo; printf R; exec dd bs=1 count=" + std::to_string(ECHO_SAMPLES) +
                              " status=none"));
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
    std::sort(micros.begin(), micros.end());
    std::printf("echo round trip over %d keys: p50 %.0f us, p99 %.0f us\n", ECHO_SAMPLES,
                micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
}

long status_field(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
    return -1;
}

long open_descriptors() {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

void finished_runs(Page& page) {
    page.start(page.create_session(), {{"quiet", true}});
    page.read_main();
    const long rss_before = status_field("VmRSS:"), threads_before = status_field("Threads:");
    const long fds_before = open_descriptors();
    for (int i = 0; i < FINISHED_RUNS; ++i) page.start(page.create_session(), {{"quiet", true}});
    for (int i = 0; i < FINISHED_RUNS; ++i) page.read_main();
    const long rss_after = status_field("VmRSS:"), threads_after = status_field("Threads:");
    std::printf("%d finished runs: RSS %ld -> %ld KiB (+%.1f KiB per run), threads %ld -> %ld, "
                "descriptors %ld -> %ld\n",
                FINISHED_RUNS, rss_before, rss_after, static_cast<double>(rss_after - rss_before) / FINISHED_RUNS,
                threads_before, threads_after, fds_before, open_descriptors());
}

}  // namespace

int main() {
    Workspace workspace;
    auto app = vemlar::test_support::recording_handle();
    if (!vemlar::settings::set_setting(app, "wsl_distro", "Box")) return 1;
    auto state = vemlar::server::make_server_state(app, TOKEN);
    vemlar::desktop::Runtime runtime(std::getenv("BENCH_WORKERS") ? std::atoi(std::getenv("BENCH_WORKERS")) : 0);
    auto bound = runtime.block_on(vemlar::server::start_listening(state, 0));
    if (!bound) return 1;
    Page page(*bound, TOKEN);
    const fs::path bulk_file = make_bulk_file(workspace);

    std::printf("bulk output, %zu MiB without line ends:\n", BULK_BYTES >> 20);
    const double bare = bare_bulk(bulk_file);
    const double served = served_bulk(page, bulk_file);
    std::printf("  bare %.1f MiB/s, served %.1f MiB/s, ratio %.3f\n", bare / (1 << 20), served / (1 << 20),
                served / bare);
    echo_round_trip(page);
    finished_runs(page);
    std::fflush(stdout);
    // The runtime's tasks end with the process.
    std::_Exit(0);
}
