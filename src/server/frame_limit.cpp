#include "server/frame_limit.hpp"

#include <algorithm>

namespace vemlar::server {

namespace {

constexpr std::uint8_t close_opcode = 0x8;
// "No status received": never sent in a frame, so the layer refuses it.
constexpr std::uint16_t refused_close_code = 1005;

// The codes a peer may send (RFC 6455, 7.4): the defined ones, and those that
// libraries (3000-3999) and applications (4000-4999) use.
bool allowed_close_code(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

}  // namespace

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

void FrameHeaderWatch::judge_close_code(std::uint8_t& high, std::uint8_t& low) const {
    const std::uint16_t code = static_cast<std::uint16_t>((high ^ mask_[0]) << 8 | (low ^ mask_[1]));
    if (allowed_close_code(code)) return;
    high = static_cast<std::uint8_t>((refused_close_code >> 8) ^ mask_[0]);
    low = static_cast<std::uint8_t>((refused_close_code & 0xFF) ^ mask_[1]);
}

bool FrameHeaderWatch::feed(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (waiting_code_byte_) {
            judge_close_code(*waiting_code_byte_, data[0]);
            waiting_code_byte_ = nullptr;
        } else if (close_code_next_) {
            close_code_next_ = false;
            if (size == 1) waiting_code_byte_ = data;
            else judge_close_code(data[0], data[1]);
        }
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
        // A client's frames are masked; an unmasked one the layer refuses anyway.
        mask_ = {};
        if (header_[1] & 0x80) std::copy_n(header_.begin() + header_seen_ - 4, 4, mask_.begin());
        close_code_next_ = (header_[0] & 0x0F) == close_opcode && payload >= 2;
        payload_left_ = payload;
        header_seen_ = 0;
    }
    return true;
}

}  // namespace vemlar::server
