// The WebSocket client plugin through the real GTK window: the page API's
// WebSocket against an echo server on loopback, ws and wss.
#include <sys/socket.h>

#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/access_tables.hpp"
#include "context/deployment.hpp"
#include "desktop/page_api.hpp"
#include "platform/desktop/gtk_run.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "platform/desktop/page_app_config.hpp"

using namespace vemlar;
using namespace vemlar::desktop;
using nlohmann::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using test_support::shipped_tables;

namespace {

// Greets each connection with "welcome", then echoes text and binary messages;
// "ping me" is first answered with a ping carrying "p". Plain or TLS. A thread per
// connection, on blocking calls: the server's destructor shuts every socket down,
// which ends them all.
class EchoServer {
public:
    // The port is already bound by the member initialisers, so clients can connect as soon as this
    // returns. The certificate and key are loaded before the thread starts, because the first
    // connection may need them at once.
    explicit EchoServer(std::optional<test_support::TlsIdentity> tls = std::nullopt) : tls_(std::move(tls)) {
        if (tls_) {
            ssl_.use_certificate_chain_file(tls_->certificate.string());
            ssl_.use_private_key_file(tls_->key.string(), asio::ssl::context::pem);
        }
        acceptor_thread_ = std::thread([this] { accept_loop(); });
    }
    ~EchoServer() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        // Shutting the listening socket down makes the blocked accept fail, which ends the loop.
        // Joining it first means no connection can be added while the lists are walked below.
        acceptor_thread_.join();
        std::lock_guard g(lock_);
        for (auto& socket : sockets_) ::shutdown(socket.native_handle(), SHUT_RDWR);
        for (auto& thread : connections_) thread.join();
    }
    std::uint16_t port() const { return port_; }
    // The opening request of the last connection.
    std::string opening() const {
        // Connection threads write the string, so it is copied under the lock.
        std::lock_guard g(lock_);
        return opening_;
    }

private:
    void accept_loop() {
        for (;;) {
            asio::ip::tcp::socket socket(io_);
            boost::system::error_code error;
            acceptor_.accept(socket, error);
            if (error) return;
            std::lock_guard g(lock_);
            // The socket stays open, and so is never mistaken for another descriptor,
            // until the destructor has shut it down and its thread has ended.
            auto& kept = sockets_.emplace_back(std::move(socket));
            // The reference stays valid because sockets_ is a std::list, whose elements do not
            // move when more are added; in a vector the next connection could relocate the socket
            // under a running thread.
            connections_.emplace_back([this, &kept] { serve(kept); });
        }
    }

    // Runs on the connection's own thread. The streams only refer to the socket, so ending them
    // here leaves it open in sockets_. An exception must not leave this function, as it would end
    // the process.
    void serve(asio::ip::tcp::socket& socket) {
        try {
            if (!tls_) {
                websocket::stream<asio::ip::tcp::socket&> ws(socket);
                return echo(ws);
            }
            websocket::stream<asio::ssl::stream<asio::ip::tcp::socket&>> ws(socket, ssl_);
            // A client that does not trust the certificate hangs up here.
            ws.next_layer().handshake(asio::ssl::stream_base::server);
            echo(ws);
        } catch (const std::exception&) {
            // The client's close (answered by the stream itself) or its going away ends the echo.
        }
    }

    // Works on a plain or a TLS stream alike, since both offer the same calls. The opening HTTP
    // request is read by hand before the WebSocket handshake so that its target and header can be
    // recorded.
    template <typename Ws>
    void echo(Ws& ws) {
        beast::http::request<beast::http::string_body> request;
        beast::flat_buffer buffer;
        beast::http::read(ws.next_layer(), buffer, request);
        {
            std::lock_guard g(lock_);
            // Target and X-Test header with a space between, such as "/echo?x=1 yes". It is stored
            // before the greeting goes out, so a client that has heard "welcome" can rely on it
            // being there.
            opening_ = fmt::format("{} {}", request.target(), request["x-test"]);
        }
        ws.accept(request);
        ws.text(true);
        ws.write(asio::buffer(std::string("welcome")));
        // Has no exit of its own: a close or a broken connection makes a read or write throw, and
        // serve() catches it.
        for (;;) {
            // A fresh buffer for each message, because read() appends to what the buffer already
            // holds.
            beast::flat_buffer message;
            ws.read(message);
            std::string data = beast::buffers_to_string(message.data());
            // The ping leaves before the echo of the same message, which fixes their order for the
            // client.
            if (ws.got_text() && data == "ping me") ws.ping("p");
            // Answers in the kind that was received, so binary data does not come back as text.
            ws.text(ws.got_text());
            ws.write(asio::buffer(data));
        }
    }

    std::optional<test_support::TlsIdentity> tls_;
    asio::ssl::context ssl_{asio::ssl::context::tls_server};
    asio::io_context io_;
    // Port 0 lets the system choose a free one. This needs io_ and is needed by port_, and members
    // are initialised in the order they are declared, so the three must stay in this order.
    asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    std::uint16_t port_ = acceptor_.local_endpoint().port();
    mutable std::mutex lock_;
    std::string opening_;
    std::list<asio::ip::tcp::socket> sockets_;
    std::vector<std::thread> connections_;
    std::thread acceptor_thread_;
};

// Runs `script` in the main window's own page; answers what it reported.
json run_page(const std::string& script) {
    // Serves a page with the script from memory, runs the app until the script invokes "report",
    // and returns the arguments of that call. A script must therefore report on failure as well,
    // since the report is what ends the run.
    AppConfig config;
    config.identifier = "com.example.websocket";
    config.access = &shipped_tables();
    for (auto text : page_api_scripts()) config.page_api_scripts.emplace_back(text);
    // The script is an argument and not part of the format text, so its own braces are left alone.
    const std::string page = fmt::format("<!DOCTYPE html><html><body><script>{}</script></body></html>", script);
    config.assets = [page](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
        // The key arrives with a leading slash although the window below names "index.html"
        // without one.
        if (key != "/index.html") return std::nullopt;
        return std::vector<std::uint8_t>(page.begin(), page.end());
    };
    json report;
    Builder builder;
    builder.setup([](const AppHandle& app) -> std::expected<void, std::string> {
        WindowSpec spec;
        spec.label = "main";
        spec.content = AppPage{"index.html"};
        spec.title = "main";
        if (auto made = app.build_window(spec); !made) return std::unexpected(made.error());
        return {};
    });
    builder.invoke_handler([&](Invocation& call) {
        // False tells the app that this handler does not take the command.
        if (call.command != "report") return false;
        report = call.args;
        // Answers the page before the exit is requested.
        call.responder.resolve(nullptr);
        call.app.exit(0);
        return true;
    });
    auto run = test_support::run_gtk_for_test(std::move(builder), std::move(config));
    EXPECT_TRUE(run) << run.error();
    // A failed run has no value and counts as -1, so it cannot pass for a clean exit with 0.
    EXPECT_EQ(run.value_or(-1), 0);
    return report;
}

// Connects to `url`, sends text, binary and a ping, and ends the connection;
// reports every message the page heard, in order.
constexpr std::string_view ROUND_TRIP = R"JS(
  (async () => {{
    const api = window.__VEMLAR__;
    let heardLast, closed;
    const last = new Promise(r => heardLast = r), close = new Promise(r => closed = r);
    const ws = await api.websocket.connect('{url}', {{headers: {{'X-Test': 'yes'}}}});
    const got = [];
    await ws.send('hello');
    await ws.send({{type: 'Binary', data: new Uint8Array([0, 1, 255])}});
    await ws.send('ping me');
    await ws.send({{type: 'Ping', data: [7]}});
    await ws.send('last');
    // Added late on purpose: what came before waited for it.
    ws.addListener(m => {{
      got.push(m);
      if (m.type === 'Text' && m.data === 'last') heardLast();
      if (m.type === 'Close') closed();
    }});
    await last;
    await ws.disconnect();
    await close;
    const late = await ws.send('late').then(() => 'sent', e => e);
    api.invoke('report', {{got, late}});
  }})().catch(e => window.__VEMLAR__.invoke('report', {{error: String(e)}}));
)JS";

// Checks that messages sent before the listener was added were kept and delivered in order. An
// ASSERT here leaves only this function; the calling test goes on.
void expect_round_trip(const json& report) {
    ASSERT_FALSE(report.contains("error")) << report;
    // 112 is the letter "p" from the server's ping, which comes before the echo of "ping me". The
    // Pong with 7 is the stream's automatic answer to the page's own ping.
    const json expected = json::array({
        {{"type", "Text"}, {"data", "welcome"}},
        {{"type", "Text"}, {"data", "hello"}},
        {{"type", "Binary"}, {"data", {0, 1, 255}}},
        {{"type", "Ping"}, {"data", {112}}},
        {{"type", "Text"}, {"data", "ping me"}},
        {{"type", "Pong"}, {"data", {7}}},
        {{"type", "Text"}, {"data", "last"}},
    });
    // One more than listed: the Close message, checked separately below.
    ASSERT_EQ(report["got"].size(), expected.size() + 1) << report;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(report["got"][i], expected[i]);
    EXPECT_EQ(report["got"].back()["type"], "Close");
    // 1000 is the WebSocket code for a normal closure.
    EXPECT_EQ(report["got"].back()["data"]["code"], 1000);
    // Once closed, the page script has freed the connection.
    EXPECT_TRUE(report["late"].get<std::string>().starts_with("no WebSocket connection with id ")) << report;
}

}  // namespace

TEST(WebsocketPlugin, ARoundTripToALocalEchoServer) {
    EchoServer server;
    auto report = run_page(fmt::format(ROUND_TRIP, fmt::arg("url", fmt::format("ws://127.0.0.1:{}/echo?x=1", server.port()))));
    expect_round_trip(report);
    // Shows that the query string and the caller's extra header both reached the server.
    EXPECT_EQ(server.opening(), "/echo?x=1 yes");
}

TEST(WebsocketPlugin, WssTrustsTheSystemsCertificates) {
    const auto folder = test_support::make_temp_dir("vemlar-wss-");
    auto identity = test_support::TlsIdentity::make(folder);
    // Gets a copy, as the certificate's path is needed again below.
    EchoServer server(identity);
    const std::string url = fmt::format("wss://localhost:{}/secure", server.port());
    {
        // Outside the certificate store, the server is refused.
        test_support::ScopedVariable store("SSL_CERT_FILE", (folder / "none.pem").string());
        // Turns success and failure alike into a result, so the page reports either way and the
        // run ends.
        auto report = run_page(fmt::format(
            "window.__VEMLAR__.websocket.connect('{}').then(() => 'open', e => e)"
            ".then(r => window.__VEMLAR__.invoke('report', {{result: r}}));",
            url));
        EXPECT_TRUE(report["result"].get<std::string>().starts_with(fmt::format("failed to connect to {}: TLS handshake failed", url)))
            << report;
    }
    // Now the store holds the server's own certificate. The same server and address must work this
    // time, which ties the earlier refusal to trust alone.
    test_support::ScopedVariable store("SSL_CERT_FILE", identity.certificate.string());
    expect_round_trip(run_page(fmt::format(ROUND_TRIP, fmt::arg("url", url))));
    test_support::remove_tree(folder);
}

TEST(WebsocketPlugin, ConnectionFailuresAreClearRejections) {
    asio::io_context io;
    std::uint16_t closed_port;
    {
        asio::ip::tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
        // The system picks the port, and the acceptor closes with this block, so a connection to
        // it is refused.
        closed_port = gone.local_endpoint().port();
    }
    test_support::HttpServer http;  // answers the opening request with a 404
    // Each attempt turns its rejection into a value, so Promise.all cannot fail, and it keeps the
    // order of the addresses whichever finishes first.
    auto report = run_page(fmt::format(R"JS(
      const ws = window.__VEMLAR__.websocket;
      const outcome = url => ws.connect(url).then(() => 'open', e => e);
      Promise.all(['ws://127.0.0.1:{}/', 'ws://127.0.0.1:{}/nothing', 'http://127.0.0.1:{}/'].map(outcome))
        .then(r => window.__VEMLAR__.invoke('report', {{results: r}}));
    )JS", closed_port, http.port(), http.port()));
    ASSERT_EQ(report["results"].size(), 3u) << report;
    EXPECT_EQ(report["results"][0], fmt::format("failed to connect to ws://127.0.0.1:{}/: Connection refused", closed_port));
    EXPECT_EQ(report["results"][1],
              fmt::format("failed to connect to ws://127.0.0.1:{}/nothing: the server answered 404 Not Found", http.port()));
    // The port belongs to a running server, so the refusal rests on the scheme alone.
    EXPECT_EQ(report["results"][2], fmt::format("not a ws or wss URL: http://127.0.0.1:{}/", http.port()));
}
