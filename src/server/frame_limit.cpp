#include "server/frame_limit.hpp"

#include <algorithm>

namespace vemlar::server {

std::size_t FrameHeaderWatch::header_length() const {
    // Two bytes, then the extended length (2 or 8 bytes), then the mask key when set.
    std::size_t length = 2;
    if (header_seen_ < 2) return length;
    const std::uint8_t short_length = header_[1] & 0x7F;
    if (short_length == 126) length += 2;
    if (short_length == 127) length += 8;
    if (header_[1] & 0x80) length += 4;
    return length;
}

bool FrameHeaderWatch::feed(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (payload_left_ > 0) {
            const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
            payload_left_ -= skipped;
            data += skipped;
            size -= skipped;
            continue;
        }
        header_[header_seen_++] = *data++;
        --size;
        if (header_seen_ < 2 || header_seen_ < header_length()) continue;

        const std::uint8_t short_length = header_[1] & 0x7F;
        std::uint64_t payload = short_length;
        if (short_length == 126) payload = (std::uint64_t{header_[2]} << 8) | header_[3];
        if (short_length == 127) {
            payload = 0;
            for (int i = 2; i < 10; ++i) payload = (payload << 8) | header_[i];
        }
        if (payload > max_payload_) return false;
        payload_left_ = payload;
        header_seen_ = 0;
    }
    return true;
}

}  // namespace vemlar::server
