/*
 * Checks the frame watch that follows client WebSocket frames through a byte stream, refuses
 * payloads over a limit and rewrites disallowed Close codes in place. The first two tests feed
 * hand-built streams straight to the watch, cut into pieces of many sizes. The last sends such a
 * stream over a loopback connection and compares what the wrapped socket delivers after each
 * write. Where a cut falls must not change the result, except that the first byte of a Close code
 * is held until the second arrives.
 */
#include "server/frame_limit.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace vemlar::server {
namespace {

using tcp = boost::asio::ip::tcp;

// A masked client frame header announcing `payload` bytes, in the shortest length form.
std::vector<std::uint8_t> header(std::uint64_t payload) {
    // 0x82 is a final binary frame. The high bit of the second byte marks it as masked.
    std::vector<std::uint8_t> bytes = {0x82};
    // The length takes one, three or nine bytes: 125 gives FD, 126 gives FE 00 7E, and 70000 gives
    // FF followed by eight bytes ending in 01 11 70.
    if (payload < 126) {
        bytes.push_back(static_cast<std::uint8_t>(0x80 | payload));
    } else if (payload <= 0xFFFF) {
        bytes.insert(bytes.end(), {0x80 | 126, static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload)});
    } else {
        bytes.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(payload >> shift));
    }
    // Four bytes of masking key close the header, so the payload starts right after them.
    bytes.insert(bytes.end(), {1, 2, 3, 4});
    return bytes;
}

TEST(FrameHeaderWatch, FollowsFramesOfEveryLengthFormWhateverTheSplit) {
    constexpr std::uint64_t limit = 70000;
    struct Row {
        std::vector<std::uint64_t> payloads;
        bool within;
    };
    // The rows sit on the edges where the length form changes (125 and 126, 65535 and 65536) and
    // on the limit itself. The refused rows begin with a frame that passes, so the refusal has to
    // come from a later header.
    const Row rows[] = {
        {{0, 5, 125}, true},
        {{126, 65535, 3}, true},
        {{65536, limit, 0}, true},
        {{1, limit + 1}, false},
        {{125, 126, std::uint64_t{1} << 40}, false},
    };
    for (const auto& row : rows) {
        std::vector<std::uint8_t> stream;
        for (std::uint64_t payload : row.payloads) {
            const auto head = header(payload);
            stream.insert(stream.end(), head.begin(), head.end());
            // An oversized frame contributes its header alone. The watch must therefore refuse
            // from the announced length, and the 2^40 row needs no such memory.
            if (payload <= limit) stream.insert(stream.end(), payload, 0xAB);
        }
        // Single bytes cut inside each header field, threes drift across the boundaries, and the
        // last size feeds the stream whole.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, stream.size()}) {
            SCOPED_TRACE(testing::Message() << "chunk " << chunk << ", frames " << row.payloads.size());
            FrameHeaderWatch watch(limit);
            bool within = true;
            // Feeding stops at the first refusal, so feed is not called again on a watch that has
            // said no.
            for (std::size_t at = 0; at < stream.size() && within; at += chunk)
                within = watch.feed(stream.data() + at, std::min(chunk, stream.size() - at));
            EXPECT_EQ(within, row.within);
        }
    }
}

// A masked client Close frame with `payload`, its code first when it has one.
std::vector<std::uint8_t> close_frame(const std::vector<std::uint8_t>& payload) {
    const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    // The length goes into the seven low bits with no extended form, so the payload must stay
    // under 126 bytes. 0x88 is a final Close frame.
    std::vector<std::uint8_t> bytes = {0x88, static_cast<std::uint8_t>(0x80 | payload.size())};
    bytes.insert(bytes.end(), std::begin(mask), std::end(mask));
    // The key repeats every four bytes, so the two code bytes are masked with 0x37 and 0xfa.
    for (std::size_t i = 0; i < payload.size(); ++i) bytes.push_back(payload[i] ^ mask[i % 4]);
    return bytes;
}

TEST(FrameHeaderWatch, CloseCodesOutsideTheAllowedRangesBecomeOneTheLayerRefusesWhateverTheSplit) {
    struct Row {
        std::uint16_t code;
        std::uint16_t seen;
    };
    // The kept codes include both ends of 3000 to 4999, and the refused ones include the
    // neighbours 2999 and 5000. 1005 may not appear in a Close frame on the wire, so whatever
    // parses the stream next rejects it.
    const Row rows[] = {
        {1000, 1000}, {1003, 1003}, {1007, 1007}, {1011, 1011}, {3000, 3000}, {4999, 4999},
        {999, 1005},  {1004, 1005}, {1006, 1005}, {1012, 1005}, {1015, 1005}, {2999, 1005},
        {5000, 1005}, {0, 1005},    {65535, 1005},
    };
    for (const auto& row : rows) {
        // A data frame first, so that the Close frame starts anywhere within a piece.
        std::vector<std::uint8_t> stream = header(3);
        stream.insert(stream.end(), {9, 9, 9});
        // Two header bytes and four key bytes come before the code. With the 9 bytes of the data
        // frame in front, the code starts at offset 15.
        const std::size_t code_at = stream.size() + 6;
        const auto close = close_frame({static_cast<std::uint8_t>(row.code >> 8), static_cast<std::uint8_t>(row.code), 'b', 'y', 'e'});
        stream.insert(stream.end(), close.begin(), close.end());
        // Trying each piece size up to the whole stream includes cuts right between the two code
        // bytes.
        for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
            for (const bool moved : {false, true}) {
                SCOPED_TRACE(testing::Message() << "code " << row.code << ", pieces of " << chunk
                                                << (moved ? ", a waiting byte moved aside" : ", in place"));
                // feed writes into the buffer it is given, so each run works on a fresh copy and
                // keeps the original for comparison.
                std::vector<std::uint8_t> bytes = stream;
                FrameHeaderWatch watch(125);
                for (std::size_t at = 0; at < bytes.size();) {
                    const std::size_t piece = std::min(chunk, bytes.size() - at);
                    ASSERT_TRUE(watch.feed(bytes.data() + at, piece));
                    at += piece;
                    // A code can be judged only when both bytes are known, and changing it may
                    // alter both. Until then the watch points at the first byte, which must not be
                    // passed on.
                    if (!watch.waiting_code_byte()) continue;
                    // Only the code's first byte waits, and only as the last byte fed.
                    EXPECT_EQ(watch.waiting_code_byte(), bytes.data() + code_at);
                    EXPECT_EQ(at, code_at + 1);
                    if (!moved) continue;
                    // As the socket does when a read ends there: the byte waits in a
                    // carry of its own, and the next byte is read in beside it.
                    std::uint8_t carry[2] = {bytes[code_at], bytes[code_at + 1]};
                    // The watch has to learn the new address before the second byte is fed, or its
                    // rewrite would go to the old place.
                    watch.code_byte_moved_to(carry);
                    ASSERT_TRUE(watch.feed(carry + 1, 1));
                    EXPECT_EQ(watch.waiting_code_byte(), nullptr);
                    // The judged pair goes back into the stream so that the checks below read the
                    // same place in both variants.
                    std::copy(std::begin(carry), std::end(carry), bytes.begin() + static_cast<std::ptrdiff_t>(code_at));
                    // The second code byte was already fed through the carry, and feeding it again
                    // would shift the watch by one byte.
                    ++at;
                }
                // Undoes the mask and reads the code high byte first. A replaced code is 1005, or
                // 03 ED, which stands in the buffer as 34 17.
                const std::uint16_t seen = static_cast<std::uint16_t>((bytes[code_at] ^ 0x37) << 8 | (bytes[code_at + 1] ^ 0xfa));
                EXPECT_EQ(seen, row.seen);
                // Putting the two original code bytes back lets one comparison prove that the
                // header, key, reason and data frame were untouched.
                bytes[code_at] = stream[code_at];
                bytes[code_at + 1] = stream[code_at + 1];
                EXPECT_EQ(bytes, stream) << "only the code changes";
            }
        }
    }
}

// One end of a loopback connection read through the frame watch, with a read always
// outstanding as the WebSocket layer keeps one, into `room`: two pieces, as its ring
// buffer offers them.
class WatchedLoopback {
public:
    WatchedLoopback(std::array<std::size_t, 2> room) : room_(room) {
        tcp::acceptor acceptor(io_, {boost::asio::ip::address_v4::loopback(), 0});
        std::optional<tcp::socket> accepted;
        acceptor.async_accept([&](boost::system::error_code, tcp::socket socket) { accepted.emplace(std::move(socket)); });
        page_.async_connect(acceptor.local_endpoint(), [](boost::system::error_code) {});
        // Returns as soon as both the accept and the connect have completed, since no work is left
        // then. The 20 seconds are only an upper bound.
        io_.run_for(std::chrono::seconds(20));
        if (!accepted) throw std::runtime_error("no loopback connection");
        // Without this, small writes could be held back and merged, and the cuts chosen by the
        // test would be lost.
        page_.set_option(tcp::no_delay(true));
        server_.emplace(WebSocketTransport(std::move(*accepted)), 125);
        read();
    }

    // Sends `bytes` from the page and waits until `total` bytes in all have come
    // through, or a read fails, or the bound passes.
    void send(const std::vector<std::uint8_t>& bytes, std::size_t total) {
        boost::asio::write(page_, boost::asio::buffer(bytes));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (received_.size() < total && !failed_ && std::chrono::steady_clock::now() < deadline) {
            // The context stops when it runs out of work, as it did in the constructor, and would
            // run nothing more without a restart.
            io_.restart();
            io_.run_one_for(std::chrono::milliseconds(100));
        }
    }

    const std::vector<std::uint8_t>& received() const { return received_; }
    boost::system::error_code failed() const { return failed_; }

private:
    // The buffers are members because they must outlive the pending read. The handler copies their
    // bytes out before it calls read again, which overwrites them. After an error no new read
    // starts, and send stops waiting.
    void read() {
        first_.assign(room_[0], 0);
        second_.assign(room_[1], 0);
        const std::array<boost::asio::mutable_buffer, 2> pieces = {boost::asio::buffer(first_), boost::asio::buffer(second_)};
        server_->async_read_some(pieces, [this](boost::system::error_code error, std::size_t size) {
            if (error) {
                failed_ = error;
                return;
            }
            // The first piece fills before the second: 5 bytes into a room of 3 + 4 split as 3 and
            // 2.
            const std::size_t in_first = std::min(size, first_.size());
            received_.insert(received_.end(), first_.begin(), first_.begin() + static_cast<std::ptrdiff_t>(in_first));
            received_.insert(received_.end(), second_.begin(), second_.begin() + static_cast<std::ptrdiff_t>(size - in_first));
            read();
        });
    }

    // Declared first so that it is destroyed last, after the sockets that use it.
    boost::asio::io_context io_;
    tcp::socket page_{io_};
    std::optional<FrameLimitedSocket> server_;
    std::array<std::size_t, 2> room_;
    std::vector<std::uint8_t> first_, second_, received_;
    boost::system::error_code failed_;
};

TEST(FrameLimitedSocket, EveryByteComesThroughAndOnlyACodeCutAfterItsFirstByteWaitsWhateverTheRoom) {
    for (const std::uint16_t code : {std::uint16_t{1000}, std::uint16_t{5000}}) {
        std::vector<std::uint8_t> stream = header(10);
        stream.insert(stream.end(), 10, 7);
        const std::size_t code_at = stream.size() + 6;
        const auto close = close_frame({static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code), 'b', 'y', 'e'});
        stream.insert(stream.end(), close.begin(), close.end());
        // A further frame after the Close shows that the watch still knows where frames begin once
        // it has judged a code.
        const auto after = header(2);
        stream.insert(stream.end(), after.begin(), after.end());
        stream.insert(stream.end(), {5, 6});
        std::vector<std::uint8_t> judged = stream;
        if (code == 5000) {
            // The expected bytes are masked like the sent ones, since the rewrite happens on the
            // masked stream.
            judged[code_at] = (1005 >> 8) ^ 0x37;
            judged[code_at + 1] = (1005 & 0xFF) ^ 0xfa;
        }
        // These rooms end reads at different places. The one of code_at + 1, here 23 bytes, puts
        // the code's first byte at the end of the first piece and its second at the start of the
        // next when the stream arrives whole.
        const std::array<std::size_t, 2> rooms[] = {{1, 0}, {1, 1}, {1, 1535}, {2, 0}, {3, 4}, {code_at + 1, 64}, {1536, 0}};
        for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, stream.size()}) {
            for (const auto& room : rooms) {
                SCOPED_TRACE(testing::Message() << "code " << code << ", writes of " << cut << ", room " << room[0]
                                                << " + " << room[1]);
                WatchedLoopback loopback(room);
                for (std::size_t at = 0; at < stream.size(); at += cut) {
                    const std::size_t end = std::min(at + cut, stream.size());
                    // A write ending right after the code's first byte may deliver only what
                    // precedes it: with writes of one byte, after 23 sent bytes 22 are expected.
                    // The next write releases both.
                    const std::size_t expected = end == code_at + 1 ? code_at : end;
                    loopback.send({stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(end)},
                                  expected);
                    ASSERT_FALSE(loopback.failed()) << loopback.failed().message();
                    ASSERT_EQ(loopback.received(), std::vector<std::uint8_t>(judged.begin(), judged.begin() + static_cast<std::ptrdiff_t>(expected)))
                        << "after " << end << " bytes";
                }
            }
        }
    }
}

}  // namespace
}  // namespace vemlar::server
