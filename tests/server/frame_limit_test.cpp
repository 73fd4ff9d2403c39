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

}  // namespace
}  // namespace vemlar::server
