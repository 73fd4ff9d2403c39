/*
 * Turns asynchronous Asio and Beast operations into blocking calls for tests. A network call
 * starts its operation with use_future and passes the future to finish, which waits for at most
 * client_bound; on a timeout the socket is closed from the I/O thread, so the pending operation
 * ends with an error and its future becomes ready. HttpConnection and WsClient both take this path
 * and keep their socket in an Impl. Buffers and messages handed to an operation can be locals or
 * references to the caller's data, because finish doesn't return before the operation has ended.
 */
#include "loopback_client.hpp"

#include <random>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vemlar::test_support {

asio::io_context& client_io() {
    // Leaked on purpose: sockets of finished tests may still have handlers queued.
    static auto* io = [] {
        auto* context = new asio::io_context;
        // Without the guard, run() would return as soon as no work is queued, and operations
        // started later would never complete.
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

Request make_request(http::verb method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                     std::string body) {
    Request request(method, target, 11);
    request.set(http::field::host, "localhost");
    // insert keeps a repeated name as separate fields, where set would replace the earlier value;
    // a test can thus send the same header twice.
    for (auto& [name, value] : headers) request.insert(name, value);
    // A POST without a body still goes through prepare_payload, which gives it "Content-Length:
    // 0"; other methods with an empty body get no length header.
    if (!body.empty() || method == http::verb::post) {
        request.body() = std::move(body);
        request.prepare_payload();
    }
    return request;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that itself contains `from` is
    // not replaced again. `from` must not be empty: an empty string matches at every position and
    // the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string wire_text(const Request& request, const std::string& exact) {
    std::ostringstream out;
    out << request;
    return replace_all(out.str(), "{exact}", exact);
}

struct HttpConnection::Impl {
    tcp::socket socket{client_io()};
    // Kept between responses: a read may take in bytes past the end of one response, and they
    // belong to the next one on this connection.
    beast::flat_buffer buffer;

    Response read_response(bool head) {
        http::response_parser<http::string_body> parser;
        // The answer to a HEAD request may state a Content-Length but has no body; without the
        // skip the parser would wait for one until the bound runs out.
        parser.skip(head);
        finish(http::async_read(socket, buffer, parser, asio::use_future), [this] { socket.close(); });
        return parser.release();
    }
};

HttpConnection::HttpConnection(const tcp::endpoint& server) : impl_(std::make_unique<Impl>()) {
    finish(impl_->socket.async_connect(server, asio::use_future), [this] { impl_->socket.close(); });
}

HttpConnection::~HttpConnection() = default;

Response HttpConnection::send(Request request) {
    finish(http::async_write(impl_->socket, request, asio::use_future), [this] { impl_->socket.close(); });
    return impl_->read_response(request.method() == http::verb::head);
}

Response HttpConnection::send_raw(const std::string& bytes, bool head) {
    finish(asio::async_write(impl_->socket, asio::buffer(bytes), asio::use_future), [this] { impl_->socket.close(); });
    return impl_->read_response(head);
}

bool HttpConnection::closed_by_server() {
    char byte;
    try {
        // A received byte means that the connection is still in use, and it is lost to later
        // reads. End of stream and reset both arrive as system_error and count as closed. The
        // timeout of finish is a plain runtime_error, so a connection that stays open and silent
        // fails the test instead of giving an answer.
        finish(impl_->socket.async_read_some(asio::buffer(&byte, 1), asio::use_future),
               [this] { impl_->socket.close(); });
    } catch (const boost::system::system_error&) {
        return true;
    }
    return false;
}

Response send_request(const tcp::endpoint& server, Request request) {
    HttpConnection connection(server);
    return connection.send(std::move(request));
}

std::string client_frame(std::uint8_t opcode, const std::string& payload, bool fin) {
    std::string frame;
    frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const std::uint64_t size = payload.size();
    // Lengths up to 125 fit into the second byte itself; 126 and 127 there announce a 16-bit or
    // 64-bit length, high byte first. A payload of 300 bytes gives 0xFE 0x01 0x2C. The 0x80 bit
    // marks the frame as masked, which the protocol demands of clients.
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
    // The four mask bytes repeat over the payload: byte 5 is combined with mask[1].
    for (std::size_t i = 0; i < payload.size(); ++i) frame[at + i] = static_cast<char>(frame[at + i] ^ mask[i % 4]);
    return frame;
}

struct WsClient::Impl {
    explicit Impl(asio::any_io_executor io) : ws(std::move(io)) {}

    websocket::stream<tcp::socket> ws;
    websocket::response_type handshake_response;

    template <typename T>
    T wait(std::future<T> future) {
        // Closes the TCP socket under the stream, since a WebSocket closing handshake would wait
        // on the same silent server. The close is posted to the stream's own executor, which need
        // not be client_io's.
        return finish(std::move(future), [this] { ws.next_layer().close(); }, ws.get_executor());
    }
};

WsClient::WsClient(const tcp::endpoint& server, const std::string& target, std::optional<std::string> subprotocol,
                   std::optional<int> receive_buffer, asio::any_io_executor io)
    : impl_(std::make_unique<Impl>(std::move(io))) {
    auto& ws = impl_->ws;
    if (receive_buffer) {
        // An option needs an open socket, so it is opened by hand here; async_connect opens it
        // only if that hasn't happened yet.
        ws.next_layer().open(server.protocol());
        ws.next_layer().set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    }
    impl_->wait(ws.next_layer().async_connect(server, asio::use_future));
    // Must be set before the handshake, which runs it on the upgrade request. The stream stores
    // the decorator, hence the capture by value.
    ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& request) {
        if (subprotocol) request.set(http::field::sec_websocket_protocol, *subprotocol);
    }));
    impl_->wait(ws.async_handshake(impl_->handshake_response, "localhost", target, asio::use_future));
}

WsClient::~WsClient() = default;

const websocket::response_type& WsClient::handshake_response() const { return impl_->handshake_response; }

Frame WsClient::read() {
    beast::flat_buffer buffer;
    impl_->wait(impl_->ws.async_read(buffer, asio::use_future));
    return Frame{impl_->ws.got_text(), beast::buffers_to_string(buffer.data())};
}

boost::system::error_code WsClient::read_end() {
    beast::flat_buffer buffer;
    try {
        impl_->wait(impl_->ws.async_read(buffer, asio::use_future));
    } catch (const boost::system::system_error& error) {
        return error.code();
    }
    throw std::runtime_error("expected the stream to end, got a frame: " + beast::buffers_to_string(buffer.data()));
}

void WsClient::frame_size(std::size_t size) {
    impl_->ws.auto_fragment(size != 0);
    // Beast refuses a write buffer below 8 bytes with an exception, so sizes 1 to 7 can't be used.
    if (size != 0) impl_->ws.write_buffer_bytes(size);
}

void WsClient::ping() { impl_->wait(impl_->ws.async_ping({}, asio::use_future)); }

std::uint16_t WsClient::close_with(const std::string& payload) {
    // Written past the stream, which therefore still counts itself as open and can read the
    // server's answer.
    send_raw(client_frame(0x8, payload));
    return close_answer();
}

void WsClient::send_raw(const std::string& bytes) {
    impl_->ws.next_layer().set_option(tcp::no_delay(true));
    impl_->wait(asio::async_write(impl_->ws.next_layer(), asio::buffer(bytes), asio::use_future));
}

std::uint16_t WsClient::close_answer() {
    for (;;) {
        beast::flat_buffer buffer;
        try {
            impl_->wait(impl_->ws.async_read(buffer, asio::use_future));
        } catch (const boost::system::system_error& error) {
            // A Close from the server surfaces as error::closed with its code in reason(); other
            // errors mean that the connection broke without one and go on to the test.
            if (error.code() != websocket::error::closed) throw;
            return impl_->ws.reason().code;
        }
    }
}

void WsClient::close() {
    impl_->wait(impl_->ws.async_close(websocket::close_code::normal, asio::use_future));
}

void WsClient::write(bool text, const std::string& payload) {
    impl_->ws.text(text);
    impl_->wait(impl_->ws.async_write(asio::buffer(payload), asio::use_future));
}

}  // namespace vemlar::test_support
