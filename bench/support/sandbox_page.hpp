#pragma once
// What the benchmarks that drive terminal runs share: a throw-away home with a
// sandbox distribution holding the tool's fixture, and a page's side of the
// local server (main socket, sessions, session sockets, start requests).
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "wsl/registry.hpp"

namespace vemlar::bench {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// HOME, the data folder, TMPDIR and the wsl.exe registry under one folder in
// /var/tmp (which a sandbox sees as the host does), with a sandbox "Box" holding
// the tool and "Host", this system itself, for plain shells.
struct Workspace {
    fs::path root;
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
        (void)wsl::register_distribution(root / "wsl", "Host", wsl::Kind::Host);
        auto box = wsl::register_distribution(root / "wsl", "Box", wsl::Kind::Sandbox);
        const auto bin = box->usr_local() / "lib" / "vemlar" / "bin";
        fs::create_directories(bin);
        fs::copy_file(VEMLAR_FIXTURE_TOOL, bin / "vemlar");
        fs::create_directories(box->usr_local() / "bin");
        fs::create_symlink("../lib/vemlar/bin/vemlar", box->usr_local() / "bin" / "vemlar");
    }
    ~Workspace() { remove(); }
    // A bench that ends by std::_Exit passes no destructor: it removes its folder first.
    void remove() const {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
};

class Page {
public:
    Page(tcp::endpoint server, std::string token) : server_(server), token_(std::move(token)), main_(io_) {
        open(main_, "/ws");
        client_id_ = json::parse(read_text(main_)).at("data").at("clientId");
    }

    std::string create_session() {
        return json::parse(post("/session", json{{"clientId", client_id_}}.dump())).at("sessionId");
    }

    void start(const std::string& session_id, const json& config) {
        post("/export/" + session_id + "/start", json{{"config", config}}.dump());
    }

    void start_shell(const std::string& session_id) { post("/terminal/" + session_id + "/start", "{}"); }

    std::unique_ptr<websocket::stream<tcp::socket>> terminal(const std::string& session_id) {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(io_);
        open(*ws, "/ws/session/" + session_id);
        return ws;
    }

    std::string read_main() { return read_text(main_); }

    std::string post(const std::string& target, const std::string& body) {
        tcp::socket socket(io_);
        socket.connect(server_);
        http::request<http::string_body> request(http::verb::post, target, 11);
        request.set(http::field::host, "localhost");
        request.set(http::field::authorization, token_);
        request.set(http::field::content_type, "application/json");
        request.body() = body;
        request.prepare_payload();
        http::write(socket, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return response.body();
    }

private:
    void open(websocket::stream<tcp::socket>& ws, const std::string& target) {
        ws.next_layer().connect(server_);
        ws.set_option(websocket::stream_base::decorator(
            [token = token_](websocket::request_type& r) { r.set(http::field::sec_websocket_protocol, token); }));
        ws.handshake("localhost", target);
    }

    static std::string read_text(websocket::stream<tcp::socket>& ws) {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }

    asio::io_context io_;
    tcp::endpoint server_;
    std::string token_;
    websocket::stream<tcp::socket> main_;
    std::string client_id_;
};

// A run's program that waits for one key, so nothing is printed before the
// session socket is attached.
inline json gated(const std::string& script) {
    return {{"quiet", true}, {"exec", {"sh", "-c", "read x; " + script}}};
}

}  // namespace vemlar::bench
