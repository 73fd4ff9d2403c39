#pragma once
// The carrier under an upgraded connection. It watches the page's frame headers as
// they are read and fails the read that meets a frame longer than the limit, which
// the WebSocket layer does not check on its own (it limits whole messages only).
// It also holds Close frames to the codes RFC 6455 allows, which the layer does
// not either: over every carrier, one rule.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "server/websocket_transport.hpp"

namespace vemlar::server {

// Follows the frames of a client byte stream: header, then payload, then the next header.
class FrameHeaderWatch {
public:
    explicit FrameHeaderWatch(std::uint64_t max_payload) : max_payload_(max_payload) {}

    // False once a frame announces more payload than the limit. A Close frame's code
    // outside 1000-1003, 1007-1011 and 3000-4999 is changed in place to 1005, which
    // the WebSocket layer refuses: it then answers 1002 as for any code it knows to
    // be wrong (on its own it lets every code from 3000 up pass, 5000 and beyond too).
    bool feed(std::uint8_t* data, std::size_t size);

    // True when the bytes fed last end with the first byte of a Close frame's code:
    // that byte was not taken, and is fed again first with the bytes that follow,
    // so that the code is always judged, and changed, whole.
    bool left_code_byte() const { return left_code_byte_; }

private:
    std::size_t header_length() const;

    std::uint64_t max_payload_;
    std::array<std::uint8_t, 14> header_{};
    std::size_t header_seen_ = 0;
    std::uint64_t payload_left_ = 0;
    // The payload that follows is a Close frame's, beginning with its code.
    bool close_code_next_ = false;
    std::array<std::uint8_t, 4> mask_{};
    bool left_code_byte_ = false;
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

    // Reads into the first buffer that has room only, as a read of some bytes may.
    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& buffers) {
                boost::asio::mutable_buffer into;
                for (auto it = boost::asio::buffer_sequence_begin(buffers);
                     into.size() == 0 && it != boost::asio::buffer_sequence_end(buffers); ++it)
                    into = boost::asio::mutable_buffer(*it);
                read_into(into, std::move(handler));
            },
            token, buffers);
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    // A byte the watch left (the first of a Close frame's code) goes first into the
    // next read; a read that brought nothing else reads again.
    template <typename Handler>
    void read_into(boost::asio::mutable_buffer into, Handler handler) {
        // The layer reads into room for whole frame headers; one byte could not move on.
        if (left_ && into.size() < 2) {
            return boost::asio::post(socket_.get_executor(), [handler = std::move(handler)]() mutable {
                std::move(handler)(boost::asio::error::no_buffer_space, 0);
            });
        }
        std::size_t given = 0;
        if (left_ && into.size() > 0) {
            *static_cast<std::uint8_t*>(into.data()) = *left_;
            left_.reset();
            given = 1;
        }
        socket_.async_read_some(into + given, [this, into, given, handler = std::move(handler)](
                                                  boost::system::error_code error, std::size_t got) mutable {
            std::size_t size = given + got;
            auto* data = static_cast<std::uint8_t*>(into.data());
            if (!error && size > 0) {
                if (!watch_.feed(data, size)) error = boost::asio::error::message_size;
                else if (watch_.left_code_byte()) left_ = data[--size];
            }
            if (!error && size == 0 && left_) return read_into(into, std::move(handler));
            std::move(handler)(error, size);
        });
    }

    WebSocketTransport socket_;
    FrameHeaderWatch watch_;
    std::optional<std::uint8_t> left_;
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
