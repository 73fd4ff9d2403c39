#pragma once
// A real HTTP and WebSocket client over loopback for the server's tests. Every
// operation runs on a client I/O thread and is awaited with a generous bound, so
// a server fault fails the test instead of hanging it.
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vemlar::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline asio::io_context& client_io() {
    // Leaked on purpose: sockets of finished tests may still have handlers queued.
    static auto* io = [] {
        auto* context = new asio::io_context;
        static auto guard = asio::make_work_guard(*context);
        std::thread([context] { context->run(); }).detach();
        // Some completions of the client's futures go through asio's system
        // executor, whose threads start on first use: started here, with the
        // client's own thread, they are never counted as the server's.
        (void)asio::query(asio::system_executor(), asio::execution::context);
        return context;
    }();
    return *io;
}

#ifdef VEMLAR_SANITIZED
// Instrumented code runs several times slower: a 64 MiB message takes longer than 20 s.
constexpr auto client_bound = std::chrono::seconds(120);
#else
constexpr auto client_bound = std::chrono::seconds(20);
#endif

// Waits for `future`; on timeout runs `cancel` on the I/O thread, waits for the
// operation to wind up and throws.
template <typename T>
T finish(std::future<T> future, std::function<void()> cancel) {
    if (future.wait_for(client_bound) != std::future_status::ready) {
        asio::post(client_io(), std::move(cancel));
        future.wait();
        throw std::runtime_error("the server did not answer in time");
    }
    return future.get();
}

using Response = http::response<http::string_body>;
using Request = http::request<http::string_body>;

inline Request make_request(http::verb method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                            std::string body = {}) {
    Request request(method, target, 11);
    request.set(http::field::host, "localhost");
    for (auto& [name, value] : headers) request.insert(name, value);
    if (!body.empty() || method == http::verb::post) {
        request.body() = std::move(body);
        request.prepare_payload();
    }
    return request;
}

// Waits (bounded) for something the server does after the client's last step.
template <typename Predicate>
bool eventually(Predicate&& done) {
    const auto deadline = std::chrono::steady_clock::now() + client_bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The bytes of `request` on the wire with every "{exact}" replaced by `exact`. A value
// set on a message loses the blanks at its end; this puts such a value on the wire.
inline std::string wire_text(const Request& request, const std::string& exact) {
    std::ostringstream out;
    out << request;
    return replace_all(out.str(), "{exact}", exact);
}

// A plain HTTP/1.1 connection that can carry several requests.
class HttpConnection {
public:
    explicit HttpConnection(const tcp::endpoint& server) : socket_(client_io()) {
        finish(socket_.async_connect(server, asio::use_future), [this] { socket_.close(); });
    }

    Response send(Request request) {
        finish(http::async_write(socket_, request, asio::use_future), [this] { socket_.close(); });
        return read_response(request.method() == http::verb::head);
    }

    // Sends `bytes` as they are, as one request, and reads its answer.
    Response send_raw(const std::string& bytes, bool head = false) {
        finish(asio::async_write(socket_, asio::buffer(bytes), asio::use_future), [this] { socket_.close(); });
        return read_response(head);
    }

    // True once the server has closed its side.
    bool closed_by_server() {
        char byte;
        try {
            finish(socket_.async_read_some(asio::buffer(&byte, 1), asio::use_future), [this] { socket_.close(); });
        } catch (const boost::system::system_error&) {
            return true;
        }
        return false;
    }

private:
    Response read_response(bool head) {
        http::response_parser<http::string_body> parser;
        parser.skip(head);
        finish(http::async_read(socket_, buffer_, parser, asio::use_future), [this] { socket_.close(); });
        return parser.release();
    }

    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

inline Response send_request(const tcp::endpoint& server, Request request) {
    HttpConnection connection(server);
    return connection.send(std::move(request));
}

struct Frame {
    bool text = false;
    std::string payload;
};

class WsClient {
public:
    // Opens a WebSocket, offering `subprotocol` (when given) as the protocol header.
    // A `receive_buffer` (bytes) fixes the socket's receive buffer before the
    // connection opens, so that what loopback holds for a client that stops
    // reading stays small instead of growing with the kernel's tuning.
    WsClient(const tcp::endpoint& server, const std::string& target, std::optional<std::string> subprotocol,
             std::optional<int> receive_buffer = std::nullopt)
        : ws_(client_io()) {
        if (receive_buffer) {
            ws_.next_layer().open(server.protocol());
            ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
        }
        finish(ws_.next_layer().async_connect(server, asio::use_future), [this] { ws_.next_layer().close(); });
        ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& request) {
            if (subprotocol) request.set(http::field::sec_websocket_protocol, *subprotocol);
        }));
        finish(ws_.async_handshake(handshake_response_, "localhost", target, asio::use_future),
               [this] { ws_.next_layer().close(); });
    }

    const websocket::response_type& handshake_response() const { return handshake_response_; }

    Frame read() {
        beast::flat_buffer buffer;
        finish(ws_.async_read(buffer, asio::use_future), [this] { ws_.next_layer().close(); });
        return Frame{ws_.got_text(), beast::buffers_to_string(buffer.data())};
    }

    // The error that ends the next read (the test fails if a frame arrives instead).
    boost::system::error_code read_end() {
        beast::flat_buffer buffer;
        try {
            finish(ws_.async_read(buffer, asio::use_future), [this] { ws_.next_layer().close(); });
        } catch (const boost::system::system_error& error) {
            return error.code();
        }
        throw std::runtime_error("expected the stream to end, got a frame: " + beast::buffers_to_string(buffer.data()));
    }

    // Splits each later message into frames of `size` bytes; 0 sends every message as one frame.
    void frame_size(std::size_t size) {
        ws_.auto_fragment(size != 0);
        if (size != 0) ws_.write_buffer_bytes(size);
    }

    void send_text(const std::string& text) { write(true, text); }
    void send_binary(const std::string& bytes) { write(false, bytes); }
    void ping() { finish(ws_.async_ping({}, asio::use_future), [this] { ws_.next_layer().close(); }); }
    void close() {
        finish(ws_.async_close(websocket::close_code::normal, asio::use_future), [this] { ws_.next_layer().close(); });
    }

private:
    void write(bool text, const std::string& payload) {
        ws_.text(text);
        finish(ws_.async_write(asio::buffer(payload), asio::use_future), [this] { ws_.next_layer().close(); });
    }

    websocket::stream<tcp::socket> ws_;
    websocket::response_type handshake_response_;
};

}  // namespace vemlar::test_support
