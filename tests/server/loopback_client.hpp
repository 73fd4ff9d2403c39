#pragma once
// A real HTTP and WebSocket client over loopback for the server's tests. Every
// operation runs on a client I/O thread and is awaited with a generous bound, so
// a server fault fails the test instead of hanging it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace vemlar::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The client's own I/O thread, shared by every client of the process.
asio::io_context& client_io();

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

Request make_request(http::verb method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                     std::string body = {});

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

std::string replace_all(std::string text, const std::string& from, const std::string& to);

// The bytes of `request` on the wire with every "{exact}" replaced by `exact`. A value
// set on a message loses the blanks at its end; this puts such a value on the wire.
std::string wire_text(const Request& request, const std::string& exact);

// A plain HTTP/1.1 connection that can carry several requests.
class HttpConnection {
public:
    explicit HttpConnection(const tcp::endpoint& server);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    Response send(Request request);
    // Sends `bytes` as they are, as one request, and reads its answer.
    Response send_raw(const std::string& bytes, bool head = false);
    // True once the server has closed its side.
    bool closed_by_server();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Response send_request(const tcp::endpoint& server, Request request);

struct Frame {
    bool text = false;
    std::string payload;
};

// One WebSocket frame as a client sends it, masked.
std::string client_frame(std::uint8_t opcode, const std::string& payload, bool fin = true);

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
             std::optional<int> receive_buffer = std::nullopt, asio::any_io_executor io = client_io().get_executor());
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    const websocket::response_type& handshake_response() const;

    Frame read();
    // The error that ends the next read (the test fails if a frame arrives instead).
    boost::system::error_code read_end();
    // Splits each later message into frames of `size` bytes; 0 sends every message as one frame.
    void frame_size(std::size_t size);

    void send_text(const std::string& text) { write(true, text); }
    void send_binary(const std::string& bytes) { write(false, bytes); }
    void ping();
    // Sends a Close frame with `payload` as it is, whatever its code, and gives the
    // code of the server's Close frame (frames before it are skipped).
    std::uint16_t close_with(const std::string& payload);
    // Sends `bytes` as they are, in one write, without waiting to fill a segment.
    void send_raw(const std::string& bytes);
    // The code of the server's Close frame, once the page has sent its own (frames
    // before it are skipped).
    std::uint16_t close_answer();
    void close();

private:
    void write(bool text, const std::string& payload);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vemlar::test_support
