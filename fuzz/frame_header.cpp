// The frame-header check under the session and main sockets: the page's bytes as
// they arrive, in reads of any size.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "server/frame_limit.hpp"

using vemlar::server::FrameHeaderWatch;

namespace {

// The first frame of the stream that announces more than `limit`, found by
// walking whole headers; nothing when none does before the bytes end.
std::optional<std::size_t> first_oversized(const std::uint8_t* data, std::size_t size, std::uint64_t limit) {
    std::size_t at = 0;
    for (std::size_t frame = 0;; ++frame) {
        if (size - at < 2) return std::nullopt;
        const std::uint8_t short_length = data[at + 1] & 0x7F;
        std::size_t header = 2 + (short_length == 126 ? 2 : short_length == 127 ? 8 : 0) + (data[at + 1] & 0x80 ? 4 : 0);
        if (size - at < header) return std::nullopt;
        std::uint64_t payload = short_length;
        if (short_length >= 126) {
            payload = 0;
            for (std::size_t i = 2; i < (short_length == 126 ? 4u : 10u); ++i) payload = (payload << 8) | data[at + i];
        }
        if (payload > limit) return frame;
        at += header;
        if (payload >= size - at) return std::nullopt;
        at += static_cast<std::size_t>(payload);
    }
}

}  // namespace

// The first two bytes choose the limit, the size of the reads and whether a code's
// first byte that ends a read is moved aside, as the socket does; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint64_t limit = std::uint64_t{1} << (data[0] % 64);
    const std::size_t read_size = data[1] % 16 + 1;
    const bool moved = data[1] & 0x10;
    data += 2;
    size -= 2;

    // Each watch changes the Close codes it refuses in its own copy.
    std::vector<std::uint8_t> whole_bytes(data, data + size), piece_bytes(whole_bytes);
    FrameHeaderWatch whole(limit);
    const bool whole_ok = whole.feed(whole_bytes.data(), size);
    FrameHeaderWatch pieces(limit);
    bool pieces_ok = true;
    for (std::size_t at = 0; at < size && pieces_ok;) {
        const std::size_t read = std::min(read_size, size - at);
        pieces_ok = pieces.feed(piece_bytes.data() + at, read);
        at += read;
        std::uint8_t* waiting = pieces.waiting_code_byte();
        if (!pieces_ok || !waiting) continue;
        if (waiting != piece_bytes.data() + at - 1) std::abort();
        if (!moved || at == size) continue;
        // The byte waits in a carry, and the next byte is read in beside it.
        std::uint8_t carry[2] = {piece_bytes[at - 1], piece_bytes[at]};
        pieces.code_byte_moved_to(carry);
        pieces_ok = pieces.feed(carry + 1, 1);
        if (pieces.waiting_code_byte()) std::abort();
        piece_bytes[at - 1] = carry[0];
        piece_bytes[at] = carry[1];
        ++at;
    }

    if (whole_ok != pieces_ok) std::abort();
    if (whole_ok != !first_oversized(data, size, limit).has_value()) std::abort();
    if (whole_ok && whole_bytes != piece_bytes) std::abort();
    return 0;
}
