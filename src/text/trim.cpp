/*
 * Narrows a view from both ends, one whole character at a time, by decoding with first_scalar and
 * testing the value; the result points into the caller's buffer.
 */
#include "text/trim.hpp"

#include "text/utf8.hpp"

namespace vemlar::text {
namespace {

// True when `bytes` is exactly one white-space character.
bool is_whitespace_sequence(std::string_view bytes) {
    const auto scalar = first_scalar(bytes);
    return scalar && scalar->length == bytes.size() && is_unicode_whitespace(scalar->value);
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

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
        const auto scalar = first_scalar(utf8.substr(begin));
        if (!scalar || !is_unicode_whitespace(scalar->value)) break;
        begin += scalar->length;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        // Finds the lead byte of the last character: with E3 80 80 at the end, `start` moves back
        // two bytes to E3, and the three decode to U+3000.
        std::size_t start = end - 1;
        while (start > begin && is_continuation(utf8[start])) --start;
        if (!is_whitespace_sequence(utf8.substr(start, end - start))) break;
        end = start;
    }
    // Text of white space only leaves `begin` at the end, so the second loop never runs and the
    // view is empty.
    return utf8.substr(begin, end - begin);
}

}  // namespace vemlar::text
