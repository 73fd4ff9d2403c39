#pragma once
// The carrier under an upgraded connection. It watches the page's frame headers as
// they are read and fails the read that meets a frame longer than the limit, which
// the WebSocket layer does not check on its own (it limits whole messages only).
#include <array>
#include <cstdint>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "server/websocket_transport.hpp"

namespace vemlar::server {

// Follows the frames of a client byte stream: header, then payload, then the next header.
class FrameHeaderWatch {
public:
    explicit FrameHeaderWatch(std::uint64_t max_payload) : max_payload_(max_payload) {}

    // False once a frame announces more payload than the limit.
    bool feed(const std::uint8_t* data, std::size_t size);

private:
    std::size_t header_length() const;

    std::uint64_t max_payload_;
    std::array<std::uint8_t, 14> header_{};
    std::size_t header_seen_ = 0;
    std::uint64_t payload_left_ = 0;
};

class FrameLimitedSocket {
public:
    using executor_type = WebSocketTransport::executor_type;
    using next_layer_type = WebSocketTransport;

    FrameLimitedSocket(WebSocketTransport socket, std::uint64_t max_frame)
        : socket_(std::move(socket)), watch_(max_frame) {}

    executor_type get_executor() { return socket_.get_executor(); }
    next_layer_type& next_layer() { return socket_; }
    const next_layer_type& next_layer() const { return socket_; }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& buffers) {
                socket_.async_read_some(buffers, [this, buffers, handler = std::move(handler)](
                                                     boost::system::error_code error, std::size_t size) mutable {
                    if (!error && !watch(buffers, size)) error = boost::asio::error::message_size;
                    std::move(handler)(error, size);
                });
            },
            token, buffers);
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    template <typename MutableBuffers>
    bool watch(const MutableBuffers& buffers, std::size_t size) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); size > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::mutable_buffer part(*it);
            const std::size_t used = std::min(size, part.size());
            if (!watch_.feed(static_cast<const std::uint8_t*>(part.data()), used)) return false;
            size -= used;
        }
        return true;
    }

    WebSocketTransport socket_;
    FrameHeaderWatch watch_;
};

// The closing handshake's end, as for the carrier underneath.
inline void teardown(boost::beast::role_type role, FrameLimitedSocket& socket, boost::system::error_code& error) {
    socket.next_layer().teardown(role, error);
}

template <typename Handler>
void async_teardown(boost::beast::role_type role, FrameLimitedSocket& socket, Handler&& handler) {
    socket.next_layer().async_teardown(role, std::forward<Handler>(handler));
}

}  // namespace vemlar::server
