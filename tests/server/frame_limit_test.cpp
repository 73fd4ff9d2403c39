#include "server/frame_limit.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vemlar::server {
namespace {

// A masked client frame header announcing `payload` bytes, in the shortest length form.
std::vector<std::uint8_t> header(std::uint64_t payload) {
    std::vector<std::uint8_t> bytes = {0x82};
    if (payload < 126) {
        bytes.push_back(static_cast<std::uint8_t>(0x80 | payload));
    } else if (payload <= 0xFFFF) {
        bytes.insert(bytes.end(), {0x80 | 126, static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload)});
    } else {
        bytes.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(payload >> shift));
    }
    bytes.insert(bytes.end(), {1, 2, 3, 4});
    return bytes;
}

TEST(FrameHeaderWatch, FollowsFramesOfEveryLengthFormWhateverTheSplit) {
    constexpr std::uint64_t limit = 70000;
    struct Row {
        std::vector<std::uint64_t> payloads;
        bool within;
    };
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
            if (payload <= limit) stream.insert(stream.end(), payload, 0xAB);
        }
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, stream.size()}) {
            SCOPED_TRACE(testing::Message() << "chunk " << chunk << ", frames " << row.payloads.size());
            FrameHeaderWatch watch(limit);
            bool within = true;
            for (std::size_t at = 0; at < stream.size() && within; at += chunk)
                within = watch.feed(stream.data() + at, std::min(chunk, stream.size() - at));
            EXPECT_EQ(within, row.within);
        }
    }
}

// A masked client Close frame with `payload`, its code first when it has one.
std::vector<std::uint8_t> close_frame(const std::vector<std::uint8_t>& payload) {
    const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::vector<std::uint8_t> bytes = {0x88, static_cast<std::uint8_t>(0x80 | payload.size())};
    bytes.insert(bytes.end(), std::begin(mask), std::end(mask));
    for (std::size_t i = 0; i < payload.size(); ++i) bytes.push_back(payload[i] ^ mask[i % 4]);
    return bytes;
}

TEST(FrameHeaderWatch, CloseCodesOutsideTheAllowedRangesBecomeOneTheLayerRefusesWhateverTheSplit) {
    struct Row {
        std::uint16_t code;
        std::uint16_t seen;
    };
    const Row rows[] = {
        {1000, 1000}, {1003, 1003}, {1007, 1007}, {1011, 1011}, {3000, 3000}, {4999, 4999},
        {999, 1005},  {1004, 1005}, {1006, 1005}, {1012, 1005}, {1015, 1005}, {2999, 1005},
        {5000, 1005}, {0, 1005},    {65535, 1005},
    };
    for (const auto& row : rows) {
        // A data frame first, so that the Close frame starts anywhere within a read.
        std::vector<std::uint8_t> stream = header(3);
        stream.insert(stream.end(), {9, 9, 9});
        const std::size_t code_at = stream.size() + 6;
        const auto close = close_frame({static_cast<std::uint8_t>(row.code >> 8), static_cast<std::uint8_t>(row.code), 'b', 'y', 'e'});
        stream.insert(stream.end(), close.begin(), close.end());
        for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
            SCOPED_TRACE(testing::Message() << "code " << row.code << ", reads of " << chunk);
            std::vector<std::uint8_t> bytes = stream;
            FrameHeaderWatch watch(125);
            std::size_t left = 0;
            for (std::size_t at = 0; at < bytes.size(); at += chunk) {
                const std::size_t read = std::min(chunk, bytes.size() - at);
                ASSERT_TRUE(watch.feed(bytes.data() + at - left, read + left));
                left = watch.left_code_byte() ? 1 : 0;
                // Only the code's first byte is ever left, and only as the last of a read.
                if (left) {
                    EXPECT_EQ(at + read - 1, code_at);
                }
            }
            const std::uint16_t seen = static_cast<std::uint16_t>((bytes[code_at] ^ 0x37) << 8 | (bytes[code_at + 1] ^ 0xfa));
            EXPECT_EQ(seen, row.seen);
            EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + code_at + 2, bytes.end()),
                      std::vector<std::uint8_t>(stream.begin() + code_at + 2, stream.end()))
                << "the reason is untouched";
        }
    }
}

}  // namespace
}  // namespace vemlar::server
