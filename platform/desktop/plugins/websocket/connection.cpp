/*
 * Runs a WebSocket client connection as coroutines on one single-threaded executor. start() spawns
 * run(), which opens the connection step by step and then reads and delivers messages until the
 * stream ends; send() fills a queue that write_all() empties one message at a time. The public
 * methods hand their work to that executor, which is why the queue and the flags need no lock. The
 * coroutines and posted handlers hold a shared pointer to the connection, so it lives until they
 * are done.
 */
#include "desktop/plugins/websocket/connection.hpp"

#include <chrono>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "desktop/runtime.hpp"

namespace vemlar::desktop::websocket_plugin {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

// Makes an awaited operation return its error code as a value instead of throwing, so the
// coroutines can branch on it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(30);

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

// The loop variable must be unsigned char: a byte 0xFF has to reach the page as 255, not as -1.
json bytes_of(std::string_view data) {
    json list = json::array();
    for (unsigned char byte : data) list.push_back(byte);
    return list;
}

json message(std::string_view type, json data) { return {{"type", type}, {"data", std::move(data)}}; }

// The host as a resolver takes it: an IPv6 address without its brackets.
std::string bare_host(const std::string& host) {
    // "[::1]" becomes "::1", and "example.org" stays as it is. The TLS name checks need this form
    // too, while the Host field keeps the brackets.
    return host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
}

// Objects must be owned by a shared_ptr, as make_connection() arranges, or shared_from_this()
// throws.
template <typename Stream>
class ConnectionOf : public Connection, public std::enable_shared_from_this<ConnectionOf<Stream>> {
public:
    static constexpr bool tls = std::is_same_v<Stream, TlsStream>;

    ConnectionOf(http::Url url, std::vector<http::Header> headers, Deliver deliver)
        : url_(std::move(url)), headers_(std::move(headers)), deliver_(std::move(deliver)),
          executor_(Runtime::shared().connection_executor()) {
        if constexpr (tls) {
            tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
            tls_->set_default_verify_paths();
            // Makes the handshake fail when the certificate chain does not verify. That the
            // certificate belongs to this host is a separate check, set in open().
            tls_->set_verify_mode(ssl::verify_peer);
            ws_ = std::make_unique<Stream>(executor_, *tls_);
        } else {
            ws_ = std::make_unique<Stream>(executor_);
        }
    }

    void start(Opened opened) override {
        asio::co_spawn(executor_, run(this->shared_from_this(), std::move(opened)), asio::detached);
    }

    void send(Outgoing message, Responder done) override {
        asio::post(executor_, [self = this->shared_from_this(), message = std::move(message), done]() mutable {
            // Messages sent before the handshake is done are rejected, not held back for later.
            if (!self->opened_ || self->ended_) return done.reject("the WebSocket connection is closed");
            self->queue_.push_back({std::move(message), std::move(done)});
            // Starts a writer only when none is running, since Beast allows one write at a time on
            // a stream. Of two quick sends, the second finds writing_ true and just joins the
            // queue.
            if (!std::exchange(self->writing_, true)) asio::co_spawn(self->executor_, write_all(self), asio::detached);
        });
    }

    void close() override {
        asio::post(executor_, [self = this->shared_from_this()] {
            // Must be set before the socket closes: the close fails the pending read, and run()
            // then looks at this flag to decide whether to deliver a "Close" message.
            self->dropped_ = true;
            beast::error_code ignored;
            beast::get_lowest_layer(*self->ws_).socket().close(ignored);
        });
    }

private:
    struct Queued {
        Outgoing message;
        Responder done;
    };

    std::string host_field() const {
        // For wss, port 443 gives just the host and port 8443 gives "host:8443"; for ws the port
        // left out is 80.
        const bool default_port = url_.port == (tls ? 443 : 80);
        return default_port ? url_.host : fmt::format("{}:{}", url_.host, url_.port);
    }

    std::string target() const { return url_.query.empty() ? url_.path : url_.path + "?" + url_.query; }

    // Every step up to an open connection; the failure says which step failed.
    asio::awaitable<std::expected<void, std::string>> open() {
        tcp::resolver resolver(executor_);
        auto [resolve_error, endpoints] =
            co_await resolver.async_resolve(bare_host(url_.host), std::to_string(url_.port), use_tuple);
        if (resolve_error) co_return std::unexpected(fmt::format("cannot resolve {}: {}", url_.host, resolve_error.message()));
        // A close() during name resolution finds no open socket to shut, so without this check the
        // connect below would go ahead regardless.
        if (dropped_) co_return std::unexpected("the connection was closed");
        auto& layer = beast::get_lowest_layer(*ws_);
        // One deadline spans the TCP connect and the TLS handshake together; name resolution came
        // before it and is not covered.
        layer.expires_after(CONNECT_TIMEOUT);
        auto [connect_error, endpoint] = co_await layer.async_connect(endpoints, use_tuple);
        if (connect_error) co_return std::unexpected(connect_error.message());
        if constexpr (tls) {
            auto& stream = ws_->next_layer();
            const std::string host = bare_host(url_.host);
            // Tells the server which name is wanted, so one that hosts several can pick the right
            // certificate. It has to be set before the handshake.
            if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
                co_return std::unexpected("cannot name the server for TLS");
            // Without this, a valid certificate issued for some other host would be accepted.
            stream.set_verify_callback(ssl::host_name_verification(host));
            auto [tls_error] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
            if (tls_error) co_return std::unexpected(fmt::format("TLS handshake failed: {}", tls_error.message()));
        }
        // The WebSocket layer's own timeouts take over here. The deadline set above would
        // otherwise cut off a healthy connection 30 seconds after it was set.
        layer.expires_never();
        ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        // set() replaces a field of the same name, so when the page gives a header twice the last
        // value is the one sent.
        ws_->set_option(websocket::stream_base::decorator([headers = headers_](websocket::request_type& request) {
            for (const auto& field : headers) request.set(field.name, field.value);
        }));
        websocket::response_type response;
        auto [handshake_error] = co_await ws_->async_handshake(response, host_field(), target(), use_tuple);
        // Here the server did send an HTTP response, whose status says more than the error code,
        // such as "the server answered 403 Forbidden".
        if (handshake_error == websocket::error::upgrade_declined)
            co_return std::unexpected(fmt::format("the server answered {} {}", response.result_int(),
                                                  std::string(response.reason())));
        if (handshake_error) co_return std::unexpected(handshake_error.message());
        co_return std::expected<void, std::string>{};
    }

    // Static, with the shared pointer as a parameter, so that the coroutine's frame owns the
    // connection across every suspension. `opened` is called once on either path.
    static asio::awaitable<void> run(std::shared_ptr<ConnectionOf> self, Opened opened) {
        auto result = co_await self->open();
        if (!result) {
            self->ended_ = true;
            beast::error_code ignored;
            beast::get_lowest_layer(*self->ws_).socket().close(ignored);
            opened(std::unexpected(fmt::format("failed to connect to {}: {}", self->url_.text, result.error())));
            co_return;
        }
        // The stream stores this callback and the connection owns the stream, so a shared pointer
        // here would form a cycle and leak both. The raw pointer is good because the callback is
        // cleared below, before run() lets go of the connection.
        self->ws_->control_callback([raw = self.get()](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) raw->deliver_(message("Ping", bytes_of(payload)));
            else if (kind == websocket::frame_type::pong) raw->deliver_(message("Pong", bytes_of(payload)));
        });
        // From here on send() queues messages instead of rejecting them.
        self->opened_ = true;
        opened({});

        beast::flat_buffer buffer;
        beast::error_code error;
        for (;;) {
            auto [read_error, size] = co_await self->ws_->async_read(buffer, use_tuple);
            if (read_error) {
                error = read_error;
                break;
            }
            // async_read finishes with a whole message, and a flat_buffer keeps it in one
            // contiguous piece, so a single view covers it.
            std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
            self->deliver_(self->ws_->got_text() ? message("Text", std::string(data)) : message("Binary", bytes_of(data)));
            // Without this the next message would be appended to the one just delivered.
            buffer.consume(buffer.size());
        }
        // Set before the last message goes out: later sends are rejected, and the writer fails
        // what is still queued.
        self->ended_ = true;
        self->ws_->control_callback();
        // The page's side let go of the connection, so it gets no "Close" message; close() has
        // already shut the socket.
        if (self->dropped_) co_return;
        // The peer's close frame, whether it answered the page's close or came first.
        if (const auto& reason = self->ws_->reason(); reason.code != websocket::close_code::none) {
            self->deliver_(message("Close", {{"code", reason.code},
                                             {"reason", std::string(reason.reason.data(), reason.reason.size())}}));
        } else if (error == websocket::error::closed) {
            // The closing handshake took place but the peer gave no code, so there is nothing to
            // report in data.
            self->deliver_(message("Close", nullptr));
        } else {
            // 1006: the connection ended without a closing handshake.
            self->deliver_(message("Close", {{"code", 1006}, {"reason", error.message()}}));
        }
        beast::error_code ignored;
        beast::get_lowest_layer(*self->ws_).socket().close(ignored);
    }

    asio::awaitable<beast::error_code> write_one(const Outgoing& out) {
        using Kind = Outgoing::Kind;
        switch (out.kind) {
        case Kind::text:
        case Kind::binary: {
            // Text or binary is a setting of the stream that lasts beyond one write, so it is set
            // anew for each message.
            ws_->text(out.kind == Kind::text);
            auto [error, written] = co_await ws_->async_write(asio::buffer(out.data), use_tuple);
            co_return error;
        }
        case Kind::ping:
        case Kind::pong: {
            // A control frame carries at most 125 bytes, and ping_data has room for no more. A
            // payload of 126 bytes is turned into an error that rejects the call.
            if (out.data.size() > 125) co_return websocket::error::bad_control_size;
            websocket::ping_data payload(out.data.data(), out.data.size());
            auto [error] = out.kind == Kind::ping ? co_await ws_->async_ping(payload, use_tuple)
                                                  : co_await ws_->async_pong(payload, use_tuple);
            co_return error;
        }
        case Kind::close: {
            websocket::close_reason reason;
            // For a plain close the default reason stays, which sends a close frame without a
            // code.
            if (!out.plain_close) reason = websocket::close_reason(static_cast<websocket::close_code>(out.code), out.reason);
            auto [error] = co_await ws_->async_close(reason, use_tuple);
            co_return error;
        }
        }
        co_return beast::error_code{};
    }

    // Settles each queued message's responder in the order of sending. A failed write rejects its
    // own message and the loop goes on with the next.
    static asio::awaitable<void> write_all(std::shared_ptr<ConnectionOf> self) {
        while (!self->queue_.empty()) {
            Queued next = std::move(self->queue_.front());
            self->queue_.pop_front();
            // Once reading has ended the stream is left alone, and the rest of the queue is
            // rejected as closed.
            auto error = self->ended_ ? beast::error_code(websocket::error::closed) : co_await self->write_one(next.message);
            if (error) next.done.reject(fmt::format("failed to send the WebSocket message: {}", error.message()));
            else next.done.resolve(nullptr);
        }
        // Nothing suspends between finding the queue empty and this line, so on the single thread
        // no message can slip in and be left without a writer.
        self->writing_ = false;
    }

    http::Url url_;
    std::vector<http::Header> headers_;
    Deliver deliver_;
    asio::any_io_executor executor_;
    // Stays null for a plain stream.
    std::unique_ptr<ssl::context> tls_;
    std::unique_ptr<Stream> ws_;
    // The rest is touched on the connection's thread only.
    std::deque<Queued> queue_;
    bool writing_ = false;
    // Stays true after the connection ends, so send() has to look at ended_ as well.
    bool opened_ = false;
    // Set when opening fails or the read loop stops.
    bool ended_ = false;
    bool dropped_ = false;
};

}  // namespace

std::shared_ptr<Connection> make_connection(http::Url url, std::vector<http::Header> headers, Deliver deliver) {
    // Any other scheme gets a plain stream, so the caller must have checked it.
    if (url.scheme == "wss")
        return std::make_shared<ConnectionOf<TlsStream>>(std::move(url), std::move(headers), std::move(deliver));
    return std::make_shared<ConnectionOf<PlainStream>>(std::move(url), std::move(headers), std::move(deliver));
}

}  // namespace vemlar::desktop::websocket_plugin
