#pragma once
// The carrier under an upgraded connection. It watches the page's frame headers as
// they are read and fails the read that meets a frame longer than the limit, which
// the WebSocket layer does not check on its own (it limits whole messages only).
// It also holds Close frames to the codes RFC 6455 allows, which the layer does
// not either: over every carrier, one rule.
#include <algorithm>
#include <array>
#include <cstdint>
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

    // The first byte of a Close frame's code, when the bytes fed so far end with it.
    // The code is judged, and changed, whole: in place, as the next byte is fed. Till
    // then that byte stays where it is, or is moved and the watch told where to.
    std::uint8_t* waiting_code_byte() const { return waiting_code_byte_; }
    void code_byte_moved_to(std::uint8_t* byte) { waiting_code_byte_ = byte; }

private:
    std::size_t header_length() const;
    void judge_close_code(std::uint8_t& high, std::uint8_t& low) const;

    std::uint64_t max_payload_;
    std::array<std::uint8_t, 14> header_{};
    std::size_t header_seen_ = 0;
    std::uint64_t payload_left_ = 0;
    // The payload that follows is a Close frame's, beginning with its code.
    bool close_code_next_ = false;
    std::array<std::uint8_t, 4> mask_{};
    std::uint8_t* waiting_code_byte_ = nullptr;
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
            [this](auto handler, const MutableBuffers& buffers) { this->read(buffers, std::move(handler)); }, token,
            buffers);
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    // Reads straight into every piece the layer offers. Only a read that ends with a
    // Close frame's first code byte keeps that byte back, in the carry: the layer
    // must not see a code before it has been judged.
    template <typename MutableBuffers, typename Handler>
    void read(const MutableBuffers& buffers, Handler handler) {
        if (carry_begin_ < carry_end_) {
            const std::size_t size = take_carry(buffers);
            return boost::asio::post(socket_.get_executor(), [handler = std::move(handler), size]() mutable {
                std::move(handler)(boost::system::error_code(), size);
            });
        }
        if (watch_.waiting_code_byte()) return read_code_end(buffers, std::move(handler));
        socket_.async_read_some(buffers, [this, buffers, handler = std::move(handler)](
                                             boost::system::error_code error, std::size_t size) mutable {
            if (!error && !watch(buffers, size)) error = boost::asio::error::message_size;
            if (!error && watch_.waiting_code_byte()) {
                carry_[0] = *watch_.waiting_code_byte();
                watch_.code_byte_moved_to(carry_.data());
                if (--size == 0) return read(buffers, std::move(handler));
            }
            std::move(handler)(error, size);
        });
    }

    // The code's second byte joins the first in the carry, where the code is judged;
    // then the carry goes to the layer, as much as its room takes.
    template <typename MutableBuffers, typename Handler>
    void read_code_end(const MutableBuffers& buffers, Handler handler) {
        const auto second = boost::asio::buffer(carry_.data() + 1, 1);
        socket_.async_read_some(second, [this, buffers, handler = std::move(handler)](boost::system::error_code error,
                                                                                     std::size_t) mutable {
            if (error) return std::move(handler)(error, 0);
            // A code's byte ends no header: no limit can fail here.
            watch_.feed(carry_.data() + 1, 1);
            carry_begin_ = 0;
            carry_end_ = 2;
            std::move(handler)(error, take_carry(buffers));
        });
    }

    template <typename MutableBuffers>
    bool watch(const MutableBuffers& buffers, std::size_t size) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); size > 0 && it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const boost::asio::mutable_buffer piece(*it);
            const std::size_t used = std::min(size, piece.size());
            if (!watch_.feed(static_cast<std::uint8_t*>(piece.data()), used)) return false;
            size -= used;
        }
        return true;
    }

    template <typename MutableBuffers>
    std::size_t take_carry(const MutableBuffers& buffers) {
        const std::size_t size =
            boost::asio::buffer_copy(buffers, boost::asio::buffer(carry_.data() + carry_begin_, carry_end_ - carry_begin_));
        carry_begin_ += size;
        return size;
    }

    WebSocketTransport socket_;
    FrameHeaderWatch watch_;
    // A Close frame's code held back from the layer: its first byte while the watch
    // waits for the second, then both, judged, in [carry_begin_, carry_end_) until
    // the layer has taken them.
    std::array<std::uint8_t, 2> carry_{};
    std::size_t carry_begin_ = 0;
    std::size_t carry_end_ = 0;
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
