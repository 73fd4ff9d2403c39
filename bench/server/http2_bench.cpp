// POST "/session" under load with Debian's h2load, in one run: HTTP/2 with prior
// knowledge (100 streams: 10 connections of 10 streams each) against HTTP/1.1
// keep-alive (10 connections, one request at a time each). The server runs in a
// child process. Run by hand; never by ctest. Needs h2load (nghttp2-client).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/server_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr const char* token = "BenchTokenBenchTokenBenchToken12";
constexpr int requests = 200000;

// Runs h2load and prints its summary lines.
void h2load(const std::string& label, const std::string& options, const std::string& body_file, std::uint16_t port) {
    const std::string command = fmt::format(
        "h2load {} -n {} -d {} -H 'authorization: {}' -H 'content-type: application/json' "
        "http://127.0.0.1:{}/session 2>&1",
        options, requests, body_file, token, port);
    fmt::print("{} ({})\n", label, options);
    std::fflush(stdout);
    FILE* out = ::popen(command.c_str(), "r");
    char line[512];
    while (out && std::fgets(line, sizeof line, out)) {
        const std::string text(line);
        if (text.starts_with("finished in") || text.starts_with("requests:") || text.starts_with("status codes:"))
            fmt::print("  {}", text);
    }
    if (out) ::pclose(out);
}

}  // namespace

int main() {
    const vemlar::bench::ServerProcess server(token);
    const std::uint16_t port = server.port();

    // A registered client for the sessions: its main socket stays open throughout.
    asio::io_context io;
    websocket::stream<tcp::socket> main_socket(io);
    main_socket.next_layer().connect(server.endpoint());
    main_socket.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(beast::http::field::sec_websocket_protocol, token); }));
    main_socket.handshake("localhost", "/ws");
    beast::flat_buffer buffer;
    main_socket.read(buffer);
    const std::string client_id =
        nlohmann::json::parse(beast::buffers_to_string(buffer.data()))["data"]["clientId"];

    char body_file[] = "/var/tmp/vemlar-h2-bench-XXXXXX";
    const int body_fd = ::mkstemp(body_file);
    if (body_fd < 0) return 1;
    ::close(body_fd);
    std::ofstream(body_file) << nlohmann::json{{"clientId", client_id}}.dump();

    h2load("HTTP/2, 100 streams on 10 connections", "-c 10 -m 10", body_file, port);
    h2load("HTTP/1.1 keep-alive, 10 connections", "--h1 -c 10 -m 1", body_file, port);

    ::unlink(body_file);
    return 0;
}
