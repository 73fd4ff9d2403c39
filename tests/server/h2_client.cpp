/*
 * A blocking HTTP/2 client for tests, with WebSockets over extended CONNECT on top. One socket and
 * one nghttp2 session carry several streams. Received bytes go into the session, whose callbacks
 * record headers, body bytes and end marks per stream, and the waiting calls watch those marks
 * through drive, which also sends pending output. A request is started first and its id is then
 * used to collect the answer. A WebSocket works on its stream's buffers through the same
 * connection, so one thread does all the work.
 */
#include "h2_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <nghttp2/nghttp2.h>

namespace vemlar::test_support {

namespace {

// The view points into nghttp2's memory and holds only during the callback, so callers copy what
// they keep.
std::string_view text(const std::uint8_t* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

// The struct wants mutable pointers, but nghttp2 does not write through them. With no flags set it
// copies name and value on submission, so the strings need to live only until then.
nghttp2_nv field(const std::string& name, const std::string& value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct H2Connection::Callbacks {
    static H2Connection& self(void* user_data) { return *static_cast<H2Connection*>(user_data); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                         const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
        auto found = self(user_data).streams_.find(frame->hd.stream_id);
        // Fields of unknown streams and of other frame types are dropped. Returning 0 keeps the
        // session going.
        if (found == self(user_data).streams_.end() || frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto& response = found->second->response;
        // The response is created by its first field. Its presence later tells an answered stream
        // from one that was reset before any header.
        if (!response) response.emplace();
        const auto key = text(name, name_length);
        const auto val = text(value, value_length);
        if (key == ":status") response->result(std::stoi(std::string(val)));
        else response->insert(key, val);
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& connection = self(user_data);
        // GOAWAY and SETTINGS belong to stream 0, which has no entry in streams_, so they must be
        // handled before the lookup returns.
        if (frame->hd.type == NGHTTP2_GOAWAY) connection.goaway_ = true;
        if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK))
            connection.settings_received_ = true;
        auto found = connection.streams_.find(frame->hd.stream_id);
        if (found == connection.streams_.end()) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS) found->second->headers_done = true;
        // The flag's bit has another meaning in other frames (in SETTINGS and PING it is ACK), so
        // the type is checked as well.
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
            (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS))
            found->second->ended = true;
        return 0;
    }

    static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t length, void* user_data) {
        // The connection's window reopens at once; a stream's only as the test reads it.
        nghttp2_session_consume_connection(session, length);
        auto found = self(user_data).streams_.find(id);
        if (found == self(user_data).streams_.end()) return 0;
        found->second->incoming.append(text(data, length));
        // A plain body reopens its stream window at once, so a long answer cannot stall. A
        // tunnel's window waits for take, which lets an unread WebSocket hold the server back.
        if (!found->second->tunnel) nghttp2_session_consume_stream(session, id, length);
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user_data) {
        auto found = self(user_data).streams_.find(id);
        if (found == self(user_data).streams_.end()) return 0;
        found->second->ended = true;
        // A close without a response counts as a reset even with code 0. So an ended stream with
        // no reset has a response, and answer relies on that when it dereferences it.
        if (code != NGHTTP2_NO_ERROR || !found->second->response) found->second->reset = code;
        return 0;
    }

    // Called by nghttp2 when it can send DATA. It hands over at most length bytes and removes them
    // from the queue. A plain body ends with its last bytes, or at once if it is empty.
    static ssize_t read_data(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto& stream = *static_cast<Stream*>(source->ptr);
        const std::size_t size = std::min(length, stream.outgoing.size());
        std::memcpy(buffer, stream.outgoing.data(), size);
        stream.outgoing.erase(0, size);
        if (stream.outgoing.empty() && !stream.tunnel) *flags |= NGHTTP2_DATA_FLAG_EOF;
        // An open tunnel with nothing to send is parked. nghttp2 will not ask again until
        // queue_data resumes the stream, and the flag records that this is needed.
        if (size == 0 && stream.tunnel) {
            stream.deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        return static_cast<ssize_t>(size);
    }
};

H2Connection::H2Connection(const tcp::endpoint& server, std::uint32_t window) {
    fd_ = ::socket(server.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, server.data(), static_cast<socklen_t>(server.size())) != 0)
        throw std::runtime_error("cannot connect to the server");
    // Turns off the delay for small packets, so that short frames and deliberately cut pieces
    // leave at once.
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::on_close);
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    // Received bytes then reopen a window only through the consume calls in on_data and take.
    nghttp2_option_set_no_auto_window_update(options, 1);
    nghttp2_session_client_new2(&session_, callbacks, this, options);
    // The session keeps its own copies of the options and callbacks, so both can be freed here.
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    // This sets the initial window of each stream; the connection's own window keeps its default
    // size.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    // The first output carries the client preface and the SETTINGS, which must precede any
    // request.
    flush();
}

H2Connection::~H2Connection() {
    nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
}

// Writes until the session has no more output. The memory it returns holds only until the next
// call, so each block is sent completely before another is asked for.
void H2Connection::flush() {
    for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t length = nghttp2_session_mem_send(session_, &data);
        if (length < 0) throw std::runtime_error("the client session failed");
        if (length == 0) return;
        for (ssize_t sent = 0; sent < length;) {
            std::size_t size = static_cast<std::size_t>(length - sent);
            // A nonzero piece_ caps each send: 10 bytes with a piece of 4 leave as 4, 4 and 2.
            if (piece_ != 0) size = std::min(size, piece_);
            const ssize_t n = ::send(fd_, data + sent, size, MSG_NOSIGNAL);
            // A failed send marks the connection closed instead of throwing, so drive can still
            // accept a result that has already arrived.
            if (n <= 0) {
                closed_ = true;
                return;
            }
            sent += n;
        }
    }
}

bool H2Connection::receive_some() {
    std::uint8_t buffer[16 * 1024];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) {
        closed_ = true;
        return false;
    }
    // The callbacks run inside this call, so the stream states are up to date when it returns. A
    // protocol error closes the connection, yet the result stays true because bytes did arrive.
    if (nghttp2_session_mem_recv(session_, buffer, static_cast<std::size_t>(got)) < 0) closed_ = true;
    return true;
}

// Each round sends first, since received data may have produced acknowledgements or window updates
// the server waits for. The predicate is tested before closed_, so an answer that came together
// with the end of the connection still counts.
template <typename Predicate>
void H2Connection::drive(Predicate&& done, const char* waiting_for) {
    // The bound is on the server's silence, not on the whole exchange: a body
    // of many windows takes long on a busy machine, but the server keeps answering.
    auto deadline = std::chrono::steady_clock::now() + client_bound;
    for (;;) {
        flush();
        if (done()) return;
        if (closed_) throw std::runtime_error(std::string("the connection closed while waiting for ") + waiting_for);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error(std::string("the server did not answer in time: ") + waiting_for);
        pollfd poll_fd{fd_, POLLIN, 0};
        // Only received bytes renew the deadline. A timed-out or interrupted poll goes round again
        // with the time that is left.
        if (::poll(&poll_fd, 1, static_cast<int>(left.count())) > 0 && receive_some())
            deadline = std::chrono::steady_clock::now() + client_bound;
    }
}

std::int32_t H2Connection::start_headers(std::vector<std::pair<std::string, std::string>> headers,
                                  std::optional<std::string> body, bool tunnel) {
    std::vector<nghttp2_nv> list;
    for (const auto& [name, value] : headers) list.push_back(field(name, value));
    auto state = std::make_unique<Stream>();
    state->tunnel = tunnel;
    if (body) state->outgoing = std::move(*body);
    nghttp2_data_provider provider{};
    // nghttp2 keeps this raw pointer for read_data. It stays valid because moving the unique_ptr
    // into streams_ does not move the Stream itself.
    provider.source.ptr = state.get();
    provider.read_callback = Callbacks::read_data;
    // Moving the string out leaves the optional engaged, so an empty body still counts as one.
    // Without a provider the HEADERS frame itself ends the request.
    const bool with_data = tunnel || body.has_value();
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, list.data(), list.size(),
                                                   with_data ? &provider : nullptr, nullptr);
    if (id < 0) throw std::runtime_error(std::string("request not submitted: ") + nghttp2_strerror(id));
    // The entry must exist before any answer is received, since the callbacks ignore ids they
    // cannot find.
    streams_.emplace(id, std::move(state));
    flush();
    return id;
}

std::int32_t H2Connection::start(const Request& request, const std::string& exact) {
    // HTTP/2 requires these pseudo-headers to come before the ordinary fields.
    std::vector<std::pair<std::string, std::string>> headers = {
        {":method", std::string(request.method_string())},
        {":scheme", "http"},
        {":authority", "localhost"},
        {":path", std::string(request.target())},
    };
    for (const auto& entry : request) {
        std::string name(entry.name_string());
        // Field names must be lower case in HTTP/2. Host is then left out, as :authority takes its
        // place.
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "host") continue;
        headers.emplace_back(std::move(name), replace_all(std::string(entry.value()), "{exact}", exact));
    }
    std::optional<std::string> body;
    // A POST without content gets an empty body, so it ends with an empty DATA frame; other
    // methods then end with their headers.
    if (!request.body().empty() || request.method() == http::verb::post) body = request.body();
    return start_headers(std::move(headers), std::move(body), false);
}

// Moves the response and body out of the stream state, so it can be called once per stream. The
// reset is checked first because a reset stream may have no response.
Response H2Connection::answer(std::int32_t id) {
    drive([&] { return stream(id).ended; }, "an answer");
    auto& state = stream(id);
    if (state.reset) throw StreamReset(*state.reset);
    Response response = std::move(*state.response);
    response.body() = std::move(state.incoming);
    return response;
}

// Returns a copy and leaves the state alone, so answer can still collect the whole response later.
// Waiting for ended too covers a stream reset before its headers.
Response H2Connection::head(std::int32_t id) {
    drive([&] { return stream(id).headers_done || stream(id).ended; }, "the head of an answer");
    auto& state = stream(id);
    if (!state.response) throw StreamReset(state.reset.value_or(0));
    return *state.response;
}

std::optional<std::uint32_t> H2Connection::end(std::int32_t id) {
    drive([&] { return stream(id).ended; }, "the end of a stream");
    return stream(id).reset;
}

// Takes in what already lies in the socket, with a zero timeout, and never waits or sends. False
// means only that no end has arrived so far.
bool H2Connection::ended_by_now(std::int32_t id) {
    for (pollfd poll_fd{fd_, POLLIN, 0}; ::poll(&poll_fd, 1, 0) > 0 && receive_some();) {
    }
    return stream(id).ended;
}

std::variant<std::unique_ptr<H2WebSocket>, Response> H2Connection::connect_websocket(
    const std::string& target, std::optional<std::string> subprotocol,
    std::vector<std::pair<std::string, std::string>> extra) {
    // Extended CONNECT depends on a setting the server announces, so its SETTINGS must arrive
    // before the request goes out.
    drive([&] { return settings_received_; }, "the server's SETTINGS");
    std::vector<std::pair<std::string, std::string>> headers = {
        {":method", "CONNECT"}, {":protocol", "websocket"}, {":scheme", "http"},
        {":authority", "localhost"}, {":path", target}, {"sec-websocket-version", "13"},
    };
    if (subprotocol) headers.emplace_back("sec-websocket-protocol", *subprotocol);
    for (auto& header : extra) headers.push_back(std::move(header));
    // As a tunnel the request side stays open after the headers, ready for frames in both
    // directions.
    const std::int32_t id = start_headers(std::move(headers), std::nullopt, true);
    drive([&] { return stream(id).headers_done || stream(id).ended; }, "the CONNECT answer");
    auto& state = stream(id);
    if (state.reset) throw StreamReset(*state.reset);
    // Any status but 200 is a refusal. It is returned as an ordinary response once its body is
    // complete, and no socket is created.
    if (state.response->result() != http::status::ok) {
        drive([&] { return stream(id).ended; }, "the refusal's body");
        Response response = std::move(*state.response);
        response.body() = std::move(state.incoming);
        return response;
    }
    auto socket = std::make_unique<H2WebSocket>(*this, id);
    socket->response_ = *state.response;
    return socket;
}

bool H2Connection::connect_protocol_enabled() {
    drive([&] { return settings_received_; }, "the server's SETTINGS");
    return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) == 1;
}

bool H2Connection::goaway_then_close() {
    drive([&] { return closed_; }, "the end of the connection");
    return goaway_;
}

// Bypasses the session, so nghttp2 knows nothing of these bytes. A partial send counts as a
// failure.
void H2Connection::send_raw(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("raw bytes not sent");
}

std::size_t H2Connection::buffered(std::int32_t id) { return stream(id).incoming.size(); }

// Returns exactly the bytes removed to the stream's window, and the flush sends a window update if
// nghttp2 finds one due.
void H2Connection::take(std::int32_t id, std::size_t size) {
    stream(id).incoming.erase(0, size);
    nghttp2_session_consume_stream(session_, id, size);
    flush();
}

void H2Connection::queue_data(std::int32_t id, const std::string& bytes) {
    auto& state = stream(id);
    if (state.ended) throw boost::system::system_error(asio::error::connection_reset);
    state.outgoing += bytes;
    // The parked stream has to be resumed after the bytes are queued, or read_data would never be
    // asked for them.
    if (state.deferred) {
        state.deferred = false;
        nghttp2_session_resume_data(session_, id);
    }
    // The stream's window may be full, so this also receives, which lets window updates in. An
    // empty queue here means the bytes went through a flush. If the stream ends with bytes left
    // over, that is reported as a reset.
    drive([&] { return stream(id).outgoing.empty() || stream(id).ended; }, "the server to take a frame");
    if (!stream(id).outgoing.empty()) throw boost::system::system_error(asio::error::connection_reset);
}

void H2WebSocket::send_frame(std::uint8_t opcode, const std::string& payload, bool fin) {
    connection_.queue_data(stream_, client_frame(opcode, payload, fin));
}

void H2WebSocket::write(std::uint8_t opcode, const std::string& payload) {
    if (frame_size_ == 0 || payload.size() <= frame_size_) return send_frame(opcode, payload, true);
    // With a frame size of 4, a 10-byte message becomes frames of 4, 4 and 2. The first carries
    // the opcode, the others the continuation opcode 0, and the last one the final bit.
    for (std::size_t at = 0; at < payload.size(); at += frame_size_) {
        const bool last = at + frame_size_ >= payload.size();
        send_frame(at == 0 ? opcode : 0x0, payload.substr(at, frame_size_), last);
    }
}

// Nothing is consumed and fin is not touched until a whole frame is buffered, so it can be retried
// after each read. Frames from a server carry no masking key, so the payload follows the length
// directly.
std::optional<std::pair<std::uint8_t, std::string>> H2WebSocket::take_frame(bool& fin) {
    const std::string& in = connection_.stream(stream_).incoming;
    if (in.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
    std::size_t header = 2;
    std::uint64_t size = byte(1) & 0x7F;
    if (size == 126) {
        header = 4;
        if (in.size() < header) return std::nullopt;
        // The extended length is big-endian: bytes 01 00 mean 256.
        size = (std::uint64_t{byte(2)} << 8) | byte(3);
    } else if (size == 127) {
        header = 10;
        if (in.size() < header) return std::nullopt;
        size = 0;
        for (std::size_t i = 2; i < 10; ++i) size = (size << 8) | byte(i);
    }
    if (in.size() < header + size) return std::nullopt;
    fin = (byte(0) & 0x80) != 0;
    // The payload is copied before take erases it, since in refers to the same buffer.
    std::pair<std::uint8_t, std::string> frame{static_cast<std::uint8_t>(byte(0) & 0x0F), in.substr(header, size)};
    connection_.take(stream_, header + size);
    return frame;
}

Frame H2WebSocket::read() {
    Frame message;
    bool started = false;
    for (;;) {
        bool fin = false;
        std::optional<std::pair<std::uint8_t, std::string>> frame;
        // A buffered frame is taken before the end of the stream is considered, so frames sent
        // just before the end are still delivered.
        connection_.drive([&] { return (frame = take_frame(fin)).has_value() || connection_.stream(stream_).ended; },
                          "a WebSocket frame");
        if (!frame) throw boost::system::system_error(asio::error::eof);
        auto& [opcode, payload] = *frame;
        // Control frames may come between the fragments of a message, so they are handled here
        // without disturbing what has been gathered.
        if (opcode == 0x9) {
            send_frame(0xA, payload, true);
            continue;
        }
        if (opcode == 0xA) continue;
        if (opcode == 0x8) {
            close_received_ = payload;
            // A Close is answered once, with just the two code bytes. If this side sent its Close
            // first, the frame is itself the answer.
            if (!close_sent_) {
                close_sent_ = true;
                send_frame(0x8, payload.substr(0, 2), true);
            }
            throw boost::system::system_error(websocket::error::closed);
        }
        // The type comes from the first fragment, because later ones carry opcode 0.
        if (!started) {
            message.text = opcode == 0x1;
            started = true;
        }
        message.payload += payload;
        if (fin) return message;
    }
}

boost::system::error_code H2WebSocket::read_end() {
    Frame frame;
    try {
        frame = read();
    } catch (const boost::system::system_error& error) {
        return error.code();
    }
    throw std::runtime_error("expected the stream to end, got a frame: " + frame.payload);
}

// close_sent_ is set only in close_answer. That is early enough, since sending does not parse
// incoming frames, and read then does not answer the server's Close with a second one.
std::uint16_t H2WebSocket::close_with(const std::string& payload) {
    send_raw(client_frame(0x8, payload));
    return close_answer();
}

void H2WebSocket::send_raw(const std::string& bytes) { connection_.queue_data(stream_, bytes); }

// Messages that arrive before the Close are discarded. Bytes 03 E8 give 1000, and 0 stands for a
// Close without a code. Other errors, such as a stream ending without a Close, go on to the
// caller.
std::uint16_t H2WebSocket::close_answer() {
    close_sent_ = true;
    for (;;) {
        try {
            read();
        } catch (const boost::system::system_error& error) {
            if (error.code() != websocket::error::closed) throw;
            if (close_received_.size() < 2) return 0;
            return static_cast<std::uint16_t>(static_cast<unsigned char>(close_received_[0]) << 8 |
                                              static_cast<unsigned char>(close_received_[1]));
        }
    }
}

void H2WebSocket::close() {
    close_sent_ = true;
    // The payload 03 E8 is code 1000, a normal closure.
    send_frame(0x8, std::string("\x03\xe8", 2), true);
    // Here either a Close answer or the end of the stream will do. A timeout is not a
    // system_error, so it still reaches the caller.
    for (;;) {
        try {
            read();
        } catch (const boost::system::system_error&) {
            return;
        }
    }
}

}  // namespace vemlar::test_support
