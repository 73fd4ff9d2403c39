#pragma once
// The byte stream under a WebSocket: a TCP connection of its own (HTTP/1.1
// upgrade) or one stream of an HTTP/2 connection (extended CONNECT). Both carry
// the same WebSocket frames, so one WebSocket layer serves both.
#include <functional>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vemlar::server {

// One stream of a multiplexed connection, seen as bytes. Each operation completes
// exactly once, never inside the call that starts it; at most one read and one
// write are outstanding at a time.
class ByteChannel {
public:
    using Done = std::move_only_function<void(boost::system::error_code, std::size_t)>;
    using Ended = std::move_only_function<void(boost::system::error_code)>;

    virtual ~ByteChannel() = default;
    virtual boost::asio::any_io_executor executor() const = 0;
    virtual void read_some(std::vector<boost::asio::mutable_buffer> into, Done done) = 0;
    virtual void write_some(std::vector<boost::asio::const_buffer> from, Done done) = 0;
    // The end of the WebSocket's closing handshake: no more bytes from this side.
    virtual void finish(Ended done) = 0;
    // Gives up the stream at once, as closing a socket would.
    virtual void abort() = 0;
};

class WebSocketTransport {
public:
    using executor_type = boost::asio::any_io_executor;

    WebSocketTransport(boost::asio::ip::tcp::socket socket) : carrier_(std::move(socket)) {}
    WebSocketTransport(std::shared_ptr<ByteChannel> channel) : carrier_(std::move(channel)) {}

    executor_type get_executor() {
        if (auto* socket = std::get_if<boost::asio::ip::tcp::socket>(&carrier_)) return socket->get_executor();
        return std::get<std::shared_ptr<ByteChannel>>(carrier_)->executor();
    }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        if (auto* socket = std::get_if<boost::asio::ip::tcp::socket>(&carrier_))
            return socket->async_read_some(buffers, std::forward<Token>(token));
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [channel = channel()](auto handler, const MutableBuffers& buffers) {
                channel->read_some(listed<boost::asio::mutable_buffer>(buffers), completion(std::move(handler), *channel));
            },
            token, buffers);
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        if (auto* socket = std::get_if<boost::asio::ip::tcp::socket>(&carrier_))
            return socket->async_write_some(buffers, std::forward<Token>(token));
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [channel = channel()](auto handler, const ConstBuffers& buffers) {
                channel->write_some(listed<boost::asio::const_buffer>(buffers), completion(std::move(handler), *channel));
            },
            token, buffers);
    }

    template <typename Handler>
    void async_teardown(boost::beast::role_type role, Handler&& handler) {
        if (auto* socket = std::get_if<boost::asio::ip::tcp::socket>(&carrier_))
            return boost::beast::websocket::async_teardown(role, *socket, std::forward<Handler>(handler));
        auto done = completion(std::forward<Handler>(handler), *channel());
        channel()->finish([done = std::move(done)](boost::system::error_code error) mutable { done(error, 0); });
    }

    void teardown(boost::beast::role_type role, boost::system::error_code& error) {
        if (auto* socket = std::get_if<boost::asio::ip::tcp::socket>(&carrier_))
            return boost::beast::websocket::teardown(role, *socket, error);
        channel()->finish([](boost::system::error_code) {});
    }

    void close() {
        if (auto* socket = std::get_if<boost::asio::ip::tcp::socket>(&carrier_)) {
            boost::system::error_code ignored;
            socket->close(ignored);
            return;
        }
        channel()->abort();
    }

private:
    const std::shared_ptr<ByteChannel>& channel() const { return std::get<std::shared_ptr<ByteChannel>>(carrier_); }

    template <typename Buffer, typename Buffers>
    static std::vector<Buffer> listed(const Buffers& buffers) {
        std::vector<Buffer> out;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
            out.push_back(Buffer(*it));
        return out;
    }

    // Runs the handler on its own executor (the channel's when it has none), as a
    // socket would, keeping that executor busy meanwhile.
    template <typename Handler>
    static ByteChannel::Done completion(Handler handler, const ByteChannel& channel) {
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler, channel.executor()),
                                            boost::asio::execution::outstanding_work.tracked);
        return [executor, handler = std::move(handler)](boost::system::error_code error, std::size_t size) mutable {
            boost::asio::post(executor, [handler = std::move(handler), error, size]() mutable {
                if constexpr (std::is_invocable_v<Handler, boost::system::error_code, std::size_t>)
                    std::move(handler)(error, size);
                else
                    std::move(handler)(error);
            });
        };
    }

    std::variant<boost::asio::ip::tcp::socket, std::shared_ptr<ByteChannel>> carrier_;
};

// How the WebSocket layer closes its lowest layer after a failure or a timeout.
inline void beast_close_socket(WebSocketTransport& transport) { transport.close(); }

}  // namespace vemlar::server
