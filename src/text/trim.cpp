#include "text/trim.hpp"

#include <cstdint>

namespace vemlar::text {
namespace {

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// The scalar value of the well-formed sequence of `length` bytes at `at`.
char32_t scalar_at(std::string_view s, std::size_t at, std::size_t length) {
    static constexpr std::uint8_t lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = byte_at(s, at) & lead_mask[length];
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte_at(s, at + i) & 0x3F);
    return c;
}

// The sequence length a lead byte announces; 0 for a byte that cannot lead.
std::size_t length_from_lead(std::uint8_t b) {
    if (b < 0x80) return 1;
    if (b < 0xC2 || b > 0xF4) return 0;
    if (b >= 0xF0) return 4;
    if (b >= 0xE0) return 3;
    return 2;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_unicode_whitespace(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        const std::size_t n = length_from_lead(byte_at(utf8, begin));
        if (n == 0 || begin + n > utf8.size() || !is_unicode_whitespace(scalar_at(utf8, begin, n))) break;
        begin += n;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (byte_at(utf8, start) & 0xC0) == 0x80) --start;
        const std::size_t n = end - start;
        if (n != length_from_lead(byte_at(utf8, start)) || !is_unicode_whitespace(scalar_at(utf8, start, n))) break;
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

}  // namespace vemlar::text
