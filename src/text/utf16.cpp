/*
 * Joins byte pairs into units and surrogate pairs into one value, which append_utf8 then encodes.
 */
#include "text/utf16.hpp"

#include <cstdint>

#include "text/utf8.hpp"

namespace vemlar::text {
namespace {

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string decode_utf16le_lossy(std::string_view bytes) {
    const std::size_t count = bytes.size() / 2;
    auto unit = [&](std::size_t i) {
        // The unsigned casts prevent sign extension: 3D D8 must give 0xD83D, whereas a negative
        // char would set the high bits too.
        return static_cast<char16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                     (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    };
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t u = unit(i);
        if (is_high_surrogate(u) && i + 1 < count && is_low_surrogate(unit(i + 1))) {
            const char16_t low = unit(++i);
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the increment above has
            // already consumed the low half.
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
            out.append(REPLACEMENT_CHARACTER);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

}  // namespace vemlar::text
