#include "server/http2_connection.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <nghttp2/nghttp2.h>

#include "server/connection.hpp"
#include "server/websocket.hpp"
#include "server/websocket_transport.hpp"

namespace vemlar::server {

namespace {

using asio::ip::tcp;
using error_code = boost::system::error_code;

// Enough streams for a page and its sockets many times over; each stream buffers at
// most its window of what the client sends, so this also bounds a connection's memory.
constexpr std::uint32_t max_concurrent_streams = 128;
constexpr std::int32_t stream_window = 256 * 1024;
// The connection's window is reopened as bytes arrive: a stream whose reader stalls
// holds only its own window, never the other streams' share.
constexpr std::int32_t connection_window = 16 * 1024 * 1024;
constexpr std::size_t max_header_list = 64 * 1024;
// What a WebSocket may have written ahead of the client's window; beyond it the
// writer waits for the client to read, as it would on a full TCP socket.
constexpr std::size_t tunnel_write_ahead = 256 * 1024;
constexpr std::size_t write_batch = 64 * 1024;
// How long the GOAWAY that ends an idle connection may take to leave.
constexpr auto goaway_grace = std::chrono::seconds(5);

// Any process on this machine can open a connection without the token, so until a
// stream shows it a connection gets little: a few streams at once (the page's
// preflights and its first request need no more; the rest are refused, which a
// client retries), a header list of 16 KiB (twice the HTTP/1.1 parser's head limit)
// unless the list shows the token within those 16 KiB itself, and an answer its
// client's window keeps from leaving is dropped after 5 s, long before the
// connection's own limit.
constexpr std::size_t tokenless_streams = 8;
constexpr std::size_t tokenless_header_list = 16 * 1024;
constexpr auto tokenless_answer_limit = std::chrono::seconds(5);

// A coroutine's wait for a change that another callback on the same executor signals.
class Signal {
public:
    explicit Signal(const asio::any_io_executor& executor) : timer_(executor) {}
    asio::awaitable<void> wait() {
        timer_.expires_at(asio::steady_timer::time_point::max());
        error_code ignored;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

struct Stream {
    Stream(std::int32_t id, const asio::any_io_executor& executor)
        : id(id), changed(executor), answer_deadline(executor) {}

    std::int32_t id;
    HttpRequest message;
    std::optional<std::string> authorization, sec_websocket_protocol, connect_protocol;
    std::size_t header_bytes = 0;
    // Its own fields have shown the token: its header list may grow to what the
    // SETTINGS announce, whatever the connection has shown so far.
    bool token_in_fields = false;

    // From the client: the request body, or the bytes of a WebSocket.
    std::string incoming;
    std::size_t incoming_read = 0;
    bool body_too_large = false;
    // Once a request is answered (other than by a WebSocket) whatever more of its
    // body arrives is dropped, and its window stays shut.
    bool answered = false;
    bool remote_ended = false;
    bool closed = false;

    // To the client: the response body, or the bytes of a WebSocket.
    std::string outgoing;
    std::size_t outgoing_sent = 0;
    bool local_end = false;
    bool data_deferred = false;

    // A stream opened by CONNECT carries a WebSocket: what arrives is taken off the
    // stream's window only as the socket reads it.
    bool tunnel = false;
    bool swallow_writes = false;
    ByteChannel::Done pending_read;
    std::vector<asio::mutable_buffer> read_into;
    ByteChannel::Done pending_write;
    std::vector<asio::const_buffer> write_from;

    Signal changed;
    // Without the token, when an answer still held back is dropped.
    asio::steady_timer answer_deadline;

    std::size_t unread() const { return incoming.size() - incoming_read; }
    std::size_t unsent() const { return outgoing.size() - outgoing_sent; }
};

using StreamPtr = std::shared_ptr<Stream>;

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_connection_specific(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade";
}

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
public:
    Http2Connection(tcp::socket socket, std::shared_ptr<const Router> router, UnauthenticatedEntry unauthenticated)
        : socket_(std::move(socket)),
          unauthenticated_(std::move(unauthenticated)),
          router_(std::move(router)),
          writer_wakeup_(socket_.get_executor()),
          idle_timer_(socket_.get_executor()),
          written_(socket_.get_executor()) {}
    ~Http2Connection() {
        if (session_) nghttp2_session_del(session_);
    }

    asio::awaitable<void> run(boost::beast::flat_buffer buffer);

    // The channel side of a WebSocket stream.
    void read_some(const StreamPtr& stream, std::vector<asio::mutable_buffer> into, ByteChannel::Done done);
    void write_some(const StreamPtr& stream, std::vector<asio::const_buffer> from, ByteChannel::Done done);
    void end_output(const StreamPtr& stream);
    void reset(const StreamPtr& stream);
    asio::any_io_executor executor() { return socket_.get_executor(); }

private:
    bool start_session();
    asio::awaitable<void> read_loop(boost::beast::flat_buffer buffer);
    asio::awaitable<void> write_loop();
    asio::awaitable<void> watch_idle();
    void answering(int change);
    bool limited() const { return answering_ == 0 || !token_shown_; }
    void token_shown();
    void look_for_token(Stream& stream) const;
    void close_socket();
    bool receive(const std::uint8_t* data, std::size_t size);
    void wake_writer() { writer_wakeup_.notify(); }
    void end_all_streams();

    asio::awaitable<void> respond(StreamPtr stream);
    asio::awaitable<Reply> route(StreamPtr stream);
    void drop_if_held_back(const StreamPtr& stream);
    asio::awaitable<std::expected<std::string, Response>> read_body(StreamPtr stream);
    void submit(const StreamPtr& stream, http::status status, const http::fields& fields, bool with_data);
    asio::awaitable<void> carry_websocket(StreamPtr stream, Upgrade upgrade);
    void take_pending_write(Stream& stream);
    void complete_read(Stream& stream);

    StreamPtr find(std::int32_t id) {
        auto found = streams_.find(id);
        return found == streams_.end() ? nullptr : found->second;
    }

    static Http2Connection& self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                         const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t length, void* user_data);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data);
    static ssize_t read_outgoing(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                                 std::uint32_t* flags, nghttp2_data_source* source, void* user_data);

    tcp::socket socket_;
    // Declared after the socket, so that it leaves its list before the socket closes.
    UnauthenticatedEntry unauthenticated_;
    std::shared_ptr<const Router> router_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, StreamPtr> streams_;
    Signal writer_wakeup_;
    // Streams whose request is being answered or whose WebSocket is open; while
    // there is none, the connection is idle and its time limit runs.
    int answering_ = 0;
    asio::steady_timer idle_timer_;
    bool reading_ended_ = false;
    bool ended_ = false;
    bool token_shown_ = false;
    // A write on its way: while it is, and more waits behind it, nothing more is read.
    bool writing_ = false;
    Signal written_;
};

// A WebSocket's view of its stream. When the last holder lets go, the stream ends
// from this side, as closing a TCP socket would.
class Http2Channel : public ByteChannel {
public:
    Http2Channel(std::shared_ptr<Http2Connection> connection, StreamPtr stream)
        : connection_(std::move(connection)), stream_(std::move(stream)) {}
    ~Http2Channel() override { connection_->end_output(stream_); }

    asio::any_io_executor executor() const override { return connection_->executor(); }
    void read_some(std::vector<asio::mutable_buffer> into, Done done) override {
        connection_->read_some(stream_, std::move(into), std::move(done));
    }
    void write_some(std::vector<asio::const_buffer> from, Done done) override {
        connection_->write_some(stream_, std::move(from), std::move(done));
    }
    void finish(Ended done) override {
        connection_->end_output(stream_);
        done({});
    }
    void abort() override { connection_->reset(stream_); }

private:
    std::shared_ptr<Http2Connection> connection_;
    StreamPtr stream_;
};

// The WebSocket layer accepts a connection by answering an HTTP/1.1 handshake. On
// a stream the answer has already gone out as HEADERS, so the layer is handed this
// request and its 101 answer is dropped unwritten.
http::request<http::empty_body> handshake_stand_in() {
    http::request<http::empty_body> request(http::verb::get, "/", 11);
    request.set(http::field::host, "localhost");
    request.set(http::field::connection, "upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    return request;
}

bool Http2Connection::start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_option* options = nullptr;
    if (nghttp2_option_new(&options) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    nghttp2_option_set_no_auto_window_update(options, 1);
    const int made = nghttp2_session_server_new2(&session_, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) return false;

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, max_header_list},
        {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0 &&
           nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window) == 0;
}

asio::awaitable<void> Http2Connection::run(boost::beast::flat_buffer buffer) {
    if (!start_session()) co_return;
    using namespace asio::experimental::awaitable_operators;
    co_await (read_loop(std::move(buffer)) && write_loop() && watch_idle());
    end_all_streams();
    if (socket_.is_open()) co_await within(request_head_limit, close_gracefully(socket_));
    unauthenticated_.reset();
}

// An HTTP/2 connection that answers nothing is held to the same limit as an
// HTTP/1.1 one waiting for a request head: a request whose head never completes,
// or no request at all. One that has not shown the token is held to it whatever
// its streams do: the limit runs from the last request that began or was
// answered. It is then ended with a GOAWAY.
asio::awaitable<void> Http2Connection::watch_idle() {
    while (!reading_ended_) {
        if (limited()) idle_timer_.expires_after(request_head_limit);
        else idle_timer_.expires_at(asio::steady_timer::time_point::max());
        error_code cancelled;
        co_await idle_timer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
        if (!cancelled && limited() && !reading_ended_) {
            nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
            wake_writer();
            // A client that reads nothing keeps the GOAWAY, and so the connection,
            // from ever leaving: once the grace has passed it is reset, so that the
            // system does not go on holding what it was never going to read.
            const auto closing = std::chrono::steady_clock::now() + goaway_grace;
            while (!reading_ended_) {
                idle_timer_.expires_at(closing);
                co_await idle_timer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
                if (!cancelled) {
                    error_code ignored;
                    socket_.set_option(tcp::socket::linger(true, 0), ignored);
                    close_socket();
                    break;
                }
            }
            co_return;
        }
    }
}

void Http2Connection::token_shown() {
    if (token_shown_) return;
    token_shown_ = true;
    if (unauthenticated_) unauthenticated_->authenticated();
    unauthenticated_.reset();
    idle_timer_.cancel();
}

void Http2Connection::answering(int change) {
    answering_ += change;
    idle_timer_.cancel();
}

void Http2Connection::close_socket() {
    unauthenticated_.reset();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

bool Http2Connection::receive(const std::uint8_t* data, std::size_t size) {
    const ssize_t taken = nghttp2_session_mem_recv(session_, data, size);
    if (taken >= 0) return true;
    // A fault the library did not answer itself still ends the connection with a GOAWAY.
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    return false;
}

asio::awaitable<void> Http2Connection::read_loop(boost::beast::flat_buffer buffer) {
    bool reading = receive(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size());
    buffer = {};
    std::array<std::uint8_t, 16 * 1024> chunk;
    while (reading && nghttp2_session_want_read(session_)) {
        wake_writer();
        // A client that reads nothing would have every answer to what it sends kept
        // here: while a write is on its way and more waits behind it, read no more.
        while (writing_ && nghttp2_session_want_write(session_)) co_await written_.wait();
        error_code failed;
        const std::size_t got =
            co_await socket_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, failed));
        if (failed) break;
        reading = receive(chunk.data(), got);
    }
    reading_ended_ = true;
    idle_timer_.cancel();
    wake_writer();
}

asio::awaitable<void> Http2Connection::write_loop() {
    std::string batch;
    for (;;) {
        batch.clear();
        while (batch.size() < write_batch) {
            const std::uint8_t* data = nullptr;
            const ssize_t length = nghttp2_session_mem_send(session_, &data);
            if (length <= 0) break;
            batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
        }
        if (!batch.empty()) {
            error_code failed;
            writing_ = true;
            co_await asio::async_write(socket_, asio::buffer(batch), asio::redirect_error(asio::use_awaitable, failed));
            writing_ = false;
            written_.notify();
            if (failed) break;
            continue;
        }
        if (reading_ended_ || (!nghttp2_session_want_write(session_) && !nghttp2_session_want_read(session_))) break;
        co_await writer_wakeup_.wait();
    }
    // The reader may still wait for bytes: nothing more can be answered, so it stops too.
    if (!reading_ended_) close_socket();
}

void Http2Connection::end_all_streams() {
    ended_ = true;
    auto streams = std::move(streams_);
    for (auto& [id, stream] : streams) {
        stream->closed = true;
        stream->answer_deadline.cancel();
        complete_read(*stream);
        take_pending_write(*stream);
        stream->changed.notify();
    }
}

int Http2Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& connection = self(user_data);
    if (!connection.token_shown_ && connection.streams_.size() >= tokenless_streams) {
        // No stream is kept for it: its fields are decoded and dropped.
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        return 0;
    }
    auto stream = std::make_shared<Stream>(frame->hd.stream_id, connection.executor());
    stream->message.version(20);
    connection.streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
}

int Http2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_bytes,
                               std::size_t name_length, const std::uint8_t* value_bytes, std::size_t value_length,
                               std::uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& connection = self(user_data);
    auto stream = connection.find(frame->hd.stream_id);
    if (!stream) return 0;
    // The same overhead per field as the SETTINGS limit counts. The limit binds before
    // the field is read: a token whose field ends past 16 KiB comes too late.
    stream->header_bytes += name_length + value_length + 32;
    const bool trusted = connection.token_shown_ || stream->token_in_fields;
    if (stream->header_bytes > (trusted ? max_header_list : tokenless_header_list))
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view name(reinterpret_cast<const char*>(name_bytes), name_length);
    const std::string_view value(reinterpret_cast<const char*>(value_bytes), value_length);
    auto& message = stream->message;
    if (name == ":method") {
        const http::verb verb = http::string_to_verb(value);
        if (verb == http::verb::unknown) message.method_string(value);
        else message.method(verb);
        stream->tunnel = verb == http::verb::connect;
    } else if (name == ":path") {
        message.target(value);
    } else if (name == ":authority") {
        if (message.find(http::field::host) == message.end()) message.set(http::field::host, value);
    } else if (name == ":protocol") {
        stream->connect_protocol = std::string(value);
    } else if (!name.starts_with(':')) {
        bool token_header = false;
        if (name == "authorization" && !stream->authorization) {
            stream->authorization = std::string(value);
            token_header = true;
        }
        if (name == "sec-websocket-protocol" && !stream->sec_websocket_protocol) {
            stream->sec_websocket_protocol = std::string(value);
            token_header = true;
        }
        message.insert(name, value);
        if (token_header) connection.look_for_token(*stream);
    }
    return 0;
}

// The pseudo-headers come before every other field, so the route that will check
// the token, and so the header it reads, is known by now.
void Http2Connection::look_for_token(Stream& stream) const {
    if (stream.token_in_fields) return;
    const Request sent{stream.message, {}, {}, stream.authorization, stream.sec_websocket_protocol,
                       stream.connect_protocol};
    stream.token_in_fields = router_->shows_token(sent);
}

int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& connection = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto stream = connection.find(frame->hd.stream_id);
    if (!stream) return 0;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        stream->remote_ended = true;
        connection.complete_read(*stream);
        stream->changed.notify();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        asio::co_spawn(connection.executor(), connection.respond(stream), asio::detached);
    return 0;
}

int Http2Connection::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                   std::size_t length, void* user_data) {
    nghttp2_session_consume_connection(session, length);
    auto stream = self(user_data).find(id);
    if (!stream) return 0;
    if (stream->tunnel) {
        stream->incoming.append(reinterpret_cast<const char*>(data), length);
        self(user_data).complete_read(*stream);
        return 0;
    }
    if (stream->answered) return 0;
    // A body beyond the limit is not kept, and its stream's window stays shut: the
    // client stops sending it while the answer goes out.
    if (stream->body_too_large || stream->incoming.size() + length > request_body_limit) {
        stream->body_too_large = true;
        stream->incoming.clear();
    } else {
        stream->incoming.append(reinterpret_cast<const char*>(data), length);
        nghttp2_session_consume_stream(session, id, length);
    }
    stream->changed.notify();
    return 0;
}

int Http2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
        return 0;
    // The answer is complete while the client still sends: it may stop (RFC 9113, 8.1).
    if (nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0)
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    return 0;
}

int Http2Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    auto& connection = self(user_data);
    auto stream = connection.find(id);
    if (!stream) return 0;
    connection.streams_.erase(id);
    stream->closed = true;
    stream->answer_deadline.cancel();
    connection.complete_read(*stream);
    connection.take_pending_write(*stream);
    stream->changed.notify();
    return 0;
}

ssize_t Http2Connection::read_outgoing(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                                       std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    const std::size_t taken = std::min(length, stream.unsent());
    std::memcpy(buffer, stream.outgoing.data() + stream.outgoing_sent, taken);
    stream.outgoing_sent += taken;
    if (stream.unsent() == 0) {
        stream.outgoing.clear();
        stream.outgoing_sent = 0;
    }
    self(user_data).take_pending_write(stream);
    if (stream.unsent() == 0 && stream.local_end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(taken);
    }
    if (taken == 0) {
        stream.data_deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(taken);
}

asio::awaitable<void> Http2Connection::respond(StreamPtr stream) {
    auto keep_alive = shared_from_this();
    answering(+1);
    struct Answered {
        Http2Connection& connection;
        ~Answered() { connection.answering(-1); }
    } answered{*this};
    Reply reply = co_await route(stream);
    const bool head = stream->message.method() == http::verb::head;
    // The request is not needed again, and one without the token may be large.
    stream->message = {};
    stream->authorization.reset();
    stream->sec_websocket_protocol.reset();
    stream->connect_protocol.reset();
    // Only an upgrade that passed the token check is ever granted.
    if (std::holds_alternative<Upgrade>(reply)) token_shown();
    if (stream->closed || ended_) co_return;
    if (auto* upgrade = std::get_if<Upgrade>(&reply)) {
        co_await carry_websocket(std::move(stream), std::move(*upgrade));
        co_return;
    }
    auto& response = std::get<Response>(reply);
    const bool with_data = !head && !response.body().empty();
    stream->tunnel = false;
    stream->answered = true;
    stream->incoming = {};
    stream->incoming_read = 0;
    stream->outgoing = std::move(response.body());
    stream->local_end = true;
    submit(stream, response.result(), response.base(), with_data);
    if (!token_shown_ && with_data) drop_if_held_back(stream);
}

asio::awaitable<Reply> Http2Connection::route(StreamPtr stream) {
    Request request{stream->message, [this, stream] { return read_body(stream); }, {}, stream->authorization,
                    stream->sec_websocket_protocol, stream->connect_protocol};
    request.on_token_shown = [this] { token_shown(); };
    co_return co_await router_->handle(request);
}

// An answer the client's window holds back keeps its stream open for as long as
// the client likes; without the token it gets a few seconds, then the stream is reset.
void Http2Connection::drop_if_held_back(const StreamPtr& stream) {
    stream->answer_deadline.expires_after(tokenless_answer_limit);
    stream->answer_deadline.async_wait(
        [connection = weak_from_this(), held = std::weak_ptr<Stream>(stream)](const error_code& cancelled) {
            const auto alive = connection.lock();
            const auto stream = held.lock();
            if (cancelled || !alive || !stream || stream->closed || alive->ended_) return;
            nghttp2_submit_rst_stream(alive->session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
            alive->wake_writer();
        });
}

asio::awaitable<std::expected<std::string, Response>> Http2Connection::read_body(StreamPtr stream) {
    const auto too_large = [] {
        return std::unexpected(body_rejection(http::status::payload_too_large, "length limit exceeded"));
    };
    const auto length = stream->message.find(http::field::content_length);
    if (length != stream->message.end()) {
        std::uint64_t announced = 0;
        const std::string_view text = length->value();
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), announced);
        if (parsed.ec == std::errc() && announced > request_body_limit) co_return too_large();
    }
    for (;;) {
        if (stream->body_too_large) co_return too_large();
        if (stream->remote_ended) co_return std::move(stream->incoming);
        if (stream->closed) co_return std::unexpected(body_rejection(http::status::bad_request, "stream closed"));
        co_await stream->changed.wait();
    }
}

void Http2Connection::submit(const StreamPtr& stream, http::status status, const http::fields& fields,
                             bool with_data) {
    const std::string status_text = std::to_string(static_cast<unsigned>(status));
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& field : fields) {
        std::string name = lower(field.name_string());
        if (!is_connection_specific(name)) headers.emplace_back(std::move(name), std::string(field.value()));
    }
    std::vector<nghttp2_nv> list;
    const auto add = [&](const std::string& name, const std::string& value) {
        list.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE});
    };
    const std::string status_name = ":status";
    add(status_name, status_text);
    for (const auto& [name, value] : headers) add(name, value);
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = read_outgoing;
    nghttp2_submit_response(session_, stream->id, list.data(), list.size(), with_data ? &provider : nullptr);
    wake_writer();
}

asio::awaitable<void> Http2Connection::carry_websocket(StreamPtr stream, Upgrade upgrade) {
    http::fields fields;
    fields.set(http::field::sec_websocket_protocol, upgrade.subprotocol);
    for (const auto& [name, value] : upgrade.extra_headers) fields.set(name, value);
    submit(stream, http::status::ok, fields, true);

    auto channel = std::make_shared<Http2Channel>(shared_from_this(), stream);
    WebSocketPtr socket = open_websocket(WebSocketTransport(std::move(channel)));
    stream->swallow_writes = true;
    error_code failed;
    co_await socket->async_accept(handshake_stand_in(), asio::redirect_error(asio::use_awaitable, failed));
    stream->swallow_writes = false;
    if (failed) co_return;
    co_await upgrade.connection_task(std::move(socket));
}

void Http2Connection::complete_read(Stream& stream) {
    if (!stream.pending_read) return;
    auto done = std::move(stream.pending_read);
    stream.pending_read = nullptr;
    const std::size_t copied =
        asio::buffer_copy(stream.read_into, asio::buffer(stream.incoming.data() + stream.incoming_read, stream.unread()));
    if (copied == 0 && asio::buffer_size(stream.read_into) > 0) {
        if (stream.unread() == 0 && !stream.remote_ended && !stream.closed) {
            stream.pending_read = std::move(done);
            return;
        }
        const error_code end = stream.closed && !stream.remote_ended ? error_code(asio::error::connection_reset)
                                                                     : error_code(asio::error::eof);
        done(end, 0);
        return;
    }
    stream.incoming_read += copied;
    if (stream.unread() == 0) {
        stream.incoming.clear();
        stream.incoming_read = 0;
    }
    if (!ended_ && !stream.closed) {
        nghttp2_session_consume_stream(session_, stream.id, copied);
        wake_writer();
    }
    done({}, copied);
}

void Http2Connection::take_pending_write(Stream& stream) {
    if (!stream.pending_write) return;
    auto done = std::move(stream.pending_write);
    stream.pending_write = nullptr;
    if (stream.closed || stream.local_end) return done(asio::error::connection_reset, 0);
    if (stream.swallow_writes) return done({}, asio::buffer_size(stream.write_from));
    const std::size_t room = tunnel_write_ahead - std::min(tunnel_write_ahead, stream.unsent());
    const std::size_t size = std::min(room, asio::buffer_size(stream.write_from));
    if (size == 0 && asio::buffer_size(stream.write_from) > 0) {
        stream.pending_write = std::move(done);
        return;
    }
    const std::size_t at = stream.outgoing.size();
    stream.outgoing.resize(at + size);
    asio::buffer_copy(asio::buffer(stream.outgoing.data() + at, size), stream.write_from);
    if (stream.data_deferred && !ended_) {
        stream.data_deferred = false;
        nghttp2_session_resume_data(session_, stream.id);
    }
    wake_writer();
    done({}, size);
}

void Http2Connection::read_some(const StreamPtr& stream, std::vector<asio::mutable_buffer> into,
                                ByteChannel::Done done) {
    stream->read_into = std::move(into);
    stream->pending_read = std::move(done);
    complete_read(*stream);
}

void Http2Connection::write_some(const StreamPtr& stream, std::vector<asio::const_buffer> from,
                                 ByteChannel::Done done) {
    stream->write_from = std::move(from);
    stream->pending_write = std::move(done);
    take_pending_write(*stream);
}

void Http2Connection::end_output(const StreamPtr& stream) {
    if (stream->local_end || stream->closed || ended_) return;
    stream->local_end = true;
    if (stream->data_deferred) {
        stream->data_deferred = false;
        nghttp2_session_resume_data(session_, stream->id);
    }
    wake_writer();
}

void Http2Connection::reset(const StreamPtr& stream) {
    if (stream->closed || ended_) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
    wake_writer();
}

}  // namespace

asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
                                  std::shared_ptr<const Router> router, UnauthenticatedEntry unauthenticated) {
    auto connection =
        std::make_shared<Http2Connection>(std::move(socket), std::move(router), std::move(unauthenticated));
    co_await connection->run(std::move(buffer));
}

}  // namespace vemlar::server
