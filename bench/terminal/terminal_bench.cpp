// Terminal runs under load, measured in one go:
//  1. bulk output: `cat` of a 150 MiB file without line ends through the
//     pseudo-terminal, the server and the session socket to a loopback client,
//     against a bare read loop on a pseudo-terminal running the same command;
//  2. keystroke echo round trip through the session socket with `stty raw -echo`;
//  3. resident memory of 100 finished runs whose threads are still parked.
// Every run goes through the wsl.exe stand-in into a sandbox distribution that
// holds the tool's fixture, exactly as the tests do. Run by hand; never by ctest.
// BENCH_WORKERS sets the server runtime's thread count (default: one per core).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

#include "desktop/runtime.hpp"
#include "server/h2_client.hpp"
#include "pty/pty.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "settings/settings.hpp"
#include "support/recording_app.hpp"
#include "wsl/registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* TOKEN = "BenchToken0123456789abcdefghijkl";
constexpr std::size_t BULK_BYTES = 150u << 20;
constexpr int ECHO_SAMPLES = 2000;
constexpr int PARKED_RUNS = 100;

struct Workspace {
    fs::path root;
    fs::path bulk_file;
    Workspace() {
        std::string pattern = "/var/tmp/vemlar-bench-XXXXXX";
        root = ::mkdtemp(pattern.data());
        fs::create_directories(root / "home");
        fs::create_directories(root / "tmp");
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "home" / "data").c_str(), 1);
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
        ::setenv("VEMLAR_WSL_HOME", (root / "wsl").c_str(), 1);
        ::setenv("PATH", (std::string(VEMLAR_WSL_EXE_DIR) + ":" + std::getenv("PATH")).c_str(), 1);
        auto box = vemlar::wsl::register_distribution(root / "wsl", "Box", vemlar::wsl::Kind::Sandbox);
        const auto bin = box->usr_local() / "lib" / "vemlar" / "bin";
        fs::create_directories(bin);
        fs::copy_file(VEMLAR_FIXTURE_TOOL, bin / "vemlar");
        fs::create_directories(box->usr_local() / "bin");
        fs::create_symlink("../lib/vemlar/bin/vemlar", box->usr_local() / "bin" / "vemlar");
        bulk_file = root / "bulk";
        std::ofstream out(bulk_file, std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (std::size_t i = 0; i < BULK_BYTES / block.size(); ++i) out << block;
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

class Page {
public:
    explicit Page(tcp::endpoint server) : server_(server), main_(io_) {
        open(main_, "/ws");
        client_id_ = json::parse(read_text(main_)).at("data").at("clientId");
    }

    std::string create_session() {
        return json::parse(post("/session", json{{"clientId", client_id_}}.dump())).at("sessionId");
    }

    void start(const std::string& session_id, const json& config) {
        post("/export/" + session_id + "/start", json{{"config", config}}.dump());
    }

    std::unique_ptr<websocket::stream<tcp::socket>> terminal(const std::string& session_id) {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(io_);
        open(*ws, "/ws/session/" + session_id);
        return ws;
    }

    std::string read_main() { return read_text(main_); }

private:
    void open(websocket::stream<tcp::socket>& ws, const std::string& target) {
        ws.next_layer().connect(server_);
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& r) { r.set(http::field::sec_websocket_protocol, TOKEN); }));
        ws.handshake("localhost", target);
    }

    static std::string read_text(websocket::stream<tcp::socket>& ws) {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }

    std::string post(const std::string& target, const std::string& body) {
        tcp::socket socket(io_);
        socket.connect(server_);
        http::request<http::string_body> request(http::verb::post, target, 11);
        request.set(http::field::host, "localhost");
        request.set(http::field::authorization, TOKEN);
        request.set(http::field::content_type, "application/json");
        request.body() = body;
        request.prepare_payload();
        http::write(socket, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return response.body();
    }

    asio::io_context io_;
    tcp::endpoint server_;
    websocket::stream<tcp::socket> main_;
    std::string client_id_;
};

json gated(const std::string& script) {
    // The program waits for one key, so nothing is printed before the socket is attached.
    return {{"quiet", true}, {"exec", {"sh", "-c", "read x; " + script}}};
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

// The same run with the session socket on an HTTP/2 stream (extended CONNECT),
// the client's stream window as large as a browser's.
double served_bulk_http2(Page& page, const tcp::endpoint& server, const fs::path& file) {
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

void parked_runs(Page& page) {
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

int main() {
    Workspace workspace;
    auto app = vemlar::test_support::recording_handle();
    if (!vemlar::settings::set_setting(app, "wsl_distro", "Box")) return 1;
    auto state = vemlar::server::make_server_state(app, TOKEN);
    vemlar::desktop::Runtime runtime(std::getenv("BENCH_WORKERS") ? std::atoi(std::getenv("BENCH_WORKERS")) : 0);
    auto bound = runtime.block_on(vemlar::server::start_listening(state, 0));
    if (!bound) return 1;
    Page page(*bound);

    std::printf("bulk output, %zu MiB without line ends:\n", BULK_BYTES >> 20);
    const double bare = bare_bulk(workspace.bulk_file);
    const double served = served_bulk(page, workspace.bulk_file);
    const double served_http2 = served_bulk_http2(page, *bound, workspace.bulk_file);
    std::printf("  bare %.1f MiB/s, served %.1f MiB/s, ratio %.3f\n", bare / (1 << 20), served / (1 << 20),
                served / bare);
    std::printf("  served over HTTP/2 %.1f MiB/s, %.3f of HTTP/1.1\n", served_http2 / (1 << 20),
                served_http2 / served);
    echo_round_trip(page);
    parked_runs(page);
    std::fflush(stdout);
    // Runs' parked threads and the runtime's tasks end with the process.
    std::_Exit(0);
}
