#pragma once
// An HTTP/2 client with prior knowledge (h2c) over loopback for the server's tests,
// on nghttp2. It runs on the test's own thread: each call drives the connection
// until what it waits for has happened, within the same bound as the HTTP/1.1
// client. The client's windows open only as the test reads, so a stream the test
// leaves unread is a stalled reader.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "loopback_client.hpp"

struct nghttp2_session;

namespace vemlar::test_support {

// The server reset the stream (RST_STREAM) instead of answering.
struct StreamReset : std::runtime_error {
    explicit StreamReset(std::uint32_t code)
        : std::runtime_error("stream reset with error code " + std::to_string(code)), code(code) {}
    std::uint32_t code;
};

// Raw HTTP/2 for clients that break the rules on purpose: frames, and header fields
// sent literally (name too, never indexed; names and values under 128 bytes).
constexpr std::uint8_t h2_data = 0x0, h2_headers = 0x1, h2_settings = 0x4, end_stream = 0x1, end_headers = 0x4;

inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string frame;
    for (int shift : {16, 8, 0}) frame += static_cast<char>((payload.size() >> shift) & 0xff);
    frame += static_cast<char>(type);
    frame += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) frame += static_cast<char>((stream >> shift) & 0xff);
    frame += payload;
    return frame;
}

inline std::string hpack_literal(std::string_view name, std::string_view value) {
    return std::string(1, '\0') + static_cast<char>(name.size()) + std::string(name) +
           static_cast<char>(value.size()) + std::string(value);
}

// The client preface and an empty SETTINGS frame.
inline const std::string h2_opening = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(h2_settings, 0, 0, "");

class H2Connection;

// A WebSocket on one stream of an H2Connection (RFC 8441): the same frames as on a
// TCP connection of its own, masked from the client.
class H2WebSocket {
public:
    H2WebSocket(H2Connection& connection, std::int32_t stream) : connection_(connection), stream_(stream) {}

    std::int32_t stream_id() const { return stream_; }
    const Response& handshake_response() const { return response_; }

    Frame read();
    // The end of the next read: websocket::error::closed for a Close frame, eof when
    // the stream ends or is reset without one (the test fails if a frame arrives).
    boost::system::error_code read_end();
    void frame_size(std::size_t size) { frame_size_ = size; }
    void send_text(const std::string& text) { write(0x1, text); }
    void send_binary(const std::string& bytes) { write(0x2, bytes); }
    void ping() { send_frame(0x9, "", true); }
    // Sends a Close frame and waits for the server's.
    void close();
    // Sends a Close frame with `payload` as it is and gives the code of the server's
    // Close frame (frames before it are skipped).
    std::uint16_t close_with(const std::string& payload);
    // Sends `bytes` as they are, in one DATA frame.
    void send_raw(const std::string& bytes);
    // The code of the server's Close frame, once the page has sent its own (frames
    // before it are skipped).
    std::uint16_t close_answer();

private:
    friend class H2Connection;
    void write(std::uint8_t opcode, const std::string& payload);
    void send_frame(std::uint8_t opcode, const std::string& payload, bool fin);
    // The next frame when one is whole in what has arrived.
    std::optional<std::pair<std::uint8_t, std::string>> take_frame(bool& fin);

    H2Connection& connection_;
    std::int32_t stream_;
    Response response_;
    std::size_t frame_size_ = 0;
    bool close_sent_ = false;
    std::string close_received_;
};

class H2Connection {
public:
    // Connects and sends the preface and the client's SETTINGS, with `window` as the
    // window of each stream it opens (the protocol's default unless given).
    explicit H2Connection(const tcp::endpoint& server, std::uint32_t window = 65535);
    ~H2Connection();
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;

    // Starts `request` on a new stream and returns the stream's id; "{exact}" in a
    // header value stands for `exact`, sent as it is.
    std::int32_t start(const Request& request, const std::string& exact = {});
    // Waits for the answer on `stream`, body and all; StreamReset when reset.
    Response answer(std::int32_t stream);
    // Waits for the head of the answer on `stream` only (its body may be held back by
    // the window); StreamReset when the stream is reset before it.
    Response head(std::int32_t stream);
    // Waits for `stream` to end: the code it was reset with, or nothing.
    std::optional<std::uint32_t> end(std::int32_t stream);
    // Whether `stream` has ended, going by what has arrived so far.
    bool ended_by_now(std::int32_t stream);
    Response send(const Request& request, const std::string& exact = {}) { return answer(start(request, exact)); }
    // A stream opened with exactly these fields, pseudo-headers included; `tunnel`
    // keeps its sending side open for later bytes.
    std::int32_t start_headers(std::vector<std::pair<std::string, std::string>> headers,
                               std::optional<std::string> body, bool tunnel);

    // An extended CONNECT to `target` offering `subprotocol`; the socket once the
    // server answers 200, else the refusal.
    std::variant<std::unique_ptr<H2WebSocket>, Response> connect_websocket(
        const std::string& target, std::optional<std::string> subprotocol,
        std::vector<std::pair<std::string, std::string>> headers = {});

    // Whether the server's SETTINGS allow extended CONNECT.
    bool connect_protocol_enabled();
    // Whether the server sent GOAWAY, and then closed the connection.
    bool goaway_then_close();
    // Sends bytes outside of any frame.
    void send_raw(const std::string& bytes);
    // From now on each write carries at most `size` bytes (0: no bound), so that the
    // server reads frames split at any byte.
    void write_in_pieces(std::size_t size) { piece_ = size; }

    // What has arrived on a WebSocket stream and not been read yet.
    std::size_t buffered(std::int32_t stream);

private:
    friend class H2WebSocket;

    struct Stream {
        std::optional<Response> response;
        std::string incoming;  // body or WebSocket bytes not yet taken
        std::string outgoing;  // bytes waiting for the server's window
        bool deferred = false;
        bool headers_done = false;
        bool ended = false;
        std::optional<std::uint32_t> reset;
        bool tunnel = false;
    };

    template <typename Predicate>
    void drive(Predicate&& done, const char* waiting_for);
    void flush();
    bool receive_some();
    void take(std::int32_t stream, std::size_t size);
    Stream& stream(std::int32_t id) { return *streams_.at(id); }
    void queue_data(std::int32_t stream, const std::string& bytes);

    int fd_ = -1;
    std::size_t piece_ = 0;
    nghttp2_session* session_ = nullptr;
    // Held by pointer: the library keeps each stream's data source.
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    bool goaway_ = false;
    bool closed_ = false;
    bool settings_received_ = false;

    struct Callbacks;
    friend struct Callbacks;
};

// The socket of an accepted CONNECT; throws with the refusal otherwise.
inline std::unique_ptr<H2WebSocket> accepted(std::variant<std::unique_ptr<H2WebSocket>, Response> outcome) {
    if (auto* refused = std::get_if<Response>(&outcome))
        throw std::runtime_error("CONNECT refused: " + std::to_string(refused->result_int()) + " " + refused->body());
    return std::move(std::get<std::unique_ptr<H2WebSocket>>(outcome));
}

}  // namespace vemlar::test_support
