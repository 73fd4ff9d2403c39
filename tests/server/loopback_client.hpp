#pragma once
// A real HTTP and WebSocket client over loopback for the server's tests. Every
// operation runs on a client I/O thread and is awaited with a generous bound, so
// a server fault fails the test instead of hanging it.
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <random>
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

// Waits for `future`; on timeout runs `cancel` on the I/O thread (`io`'s), waits for
// the operation to wind up and throws.
template <typename T>
T finish(std::future<T> future, std::function<void()> cancel, asio::any_io_executor io = client_io().get_executor()) {
    if (future.wait_for(client_bound) != std::future_status::ready) {
        asio::post(io, std::move(cancel));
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

// One WebSocket frame as a client sends it, masked.
inline std::string client_frame(std::uint8_t opcode, const std::string& payload, bool fin = true) {
    std::string frame;
    frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const std::uint64_t size = payload.size();
    if (size < 126) {
        frame.push_back(static_cast<char>(0x80 | size));
    } else if (size <= 0xFFFF) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(size >> shift));
    }
    thread_local std::mt19937 random{std::random_device{}()};
    const std::uint32_t key = static_cast<std::uint32_t>(random());
    const char mask[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
                          static_cast<char>(key)};
    frame.append(mask, 4);
    const std::size_t at = frame.size();
    frame += payload;
    for (std::size_t i = 0; i < payload.size(); ++i) frame[at + i] = static_cast<char>(frame[at + i] ^ mask[i % 4]);
    return frame;
}

// A Close frame's payload: the code, then the reason.
inline std::string close_payload(std::uint16_t code, const std::string& reason = {}) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

class WsClient {
public:
    // Opens a WebSocket, offering `subprotocol` (when given) as the protocol header.
    // A `receive_buffer` (bytes) fixes the socket's receive buffer before the
    // connection opens, so that what loopback holds for a client that stops
    // reading stays small instead of growing with the kernel's tuning. Its I/O runs
    // on `io`: the one client thread unless a test that runs many sockets at once
    // gives threads of its own.
    WsClient(const tcp::endpoint& server, const std::string& target, std::optional<std::string> subprotocol,
             std::optional<int> receive_buffer = std::nullopt, asio::any_io_executor io = client_io().get_executor())
        : ws_(std::move(io)) {
        if (receive_buffer) {
            ws_.next_layer().open(server.protocol());
            ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
        }
        wait(ws_.next_layer().async_connect(server, asio::use_future));
        ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& request) {
            if (subprotocol) request.set(http::field::sec_websocket_protocol, *subprotocol);
        }));
        wait(ws_.async_handshake(handshake_response_, "localhost", target, asio::use_future));
    }

    const websocket::response_type& handshake_response() const { return handshake_response_; }

    Frame read() {
        beast::flat_buffer buffer;
        wait(ws_.async_read(buffer, asio::use_future));
        return Frame{ws_.got_text(), beast::buffers_to_string(buffer.data())};
    }

    // The error that ends the next read (the test fails if a frame arrives instead).
    boost::system::error_code read_end() {
        beast::flat_buffer buffer;
        try {
            wait(ws_.async_read(buffer, asio::use_future));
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
    void ping() { wait(ws_.async_ping({}, asio::use_future)); }
    // Sends a Close frame with `payload` as it is, whatever its code, and gives the
    // code of the server's Close frame (frames before it are skipped).
    std::uint16_t close_with(const std::string& payload) {
        send_raw(client_frame(0x8, payload));
        return close_answer();
    }
    // Sends `bytes` as they are, in one write, without waiting to fill a segment.
    void send_raw(const std::string& bytes) {
        ws_.next_layer().set_option(tcp::no_delay(true));
        wait(asio::async_write(ws_.next_layer(), asio::buffer(bytes), asio::use_future));
    }
    // The code of the server's Close frame, once the page has sent its own (frames
    // before it are skipped).
    std::uint16_t close_answer() {
        for (;;) {
            beast::flat_buffer buffer;
            try {
                wait(ws_.async_read(buffer, asio::use_future));
            } catch (const boost::system::system_error& error) {
                if (error.code() != websocket::error::closed) throw;
                return ws_.reason().code;
            }
        }
    }
    void close() {
        wait(ws_.async_close(websocket::close_code::normal, asio::use_future));
    }

private:
    template <typename T>
    T wait(std::future<T> future) {
        return finish(std::move(future), [this] { ws_.next_layer().close(); }, ws_.get_executor());
    }

    void write(bool text, const std::string& payload) {
        ws_.text(text);
        wait(ws_.async_write(asio::buffer(payload), asio::use_future));
    }

    websocket::stream<tcp::socket> ws_;
    websocket::response_type handshake_response_;
};

}  // namespace vemlar::test_support
