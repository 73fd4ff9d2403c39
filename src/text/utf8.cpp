/*
 * Rests on one classifier, sequence_length: validation stops at its first negative answer, lossy
 * decoding turns each negative answer into a replacement character, and first_scalar decodes the
 * value behind a positive one. Encoding goes the other way and does not check its argument, so
 * callers must pass a scalar value.
 */
#include "text/utf8.hpp"

#include <cstdint>

namespace vemlar::text {
namespace {

// The length of the well-formed sequence at `p`, or, negated, the length of
// its longest ill-formed start (at least 1) that one U+FFFD stands for.
int sequence_length(const std::uint8_t* p, const std::uint8_t* end) {
    // Read without a bounds check, so `p` must be before `end`.
    const std::uint8_t b = *p;
    if (b < 0x80) return 1;
    int extra;
    // E0 and F0 raise the lower bound to exclude overlong forms, ED lowers the upper one to
    // exclude surrogates, and F4 does so to stop at U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) extra = 1;
    else if (b == 0xE0) { extra = 2; lo = 0xA0; }
    else if (b >= 0xE1 && b <= 0xEC) extra = 2;
    else if (b == 0xED) { extra = 2; hi = 0x9F; }
    else if (b >= 0xEE && b <= 0xEF) extra = 2;
    else if (b == 0xF0) { extra = 3; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) extra = 3;
    else if (b == 0xF4) { extra = 3; hi = 0x8F; }
    else return -1;
    for (int i = 1; i <= extra; ++i) {
        // The `i` bytes before the failure form the ill-formed start: E2 82 at the end gives -2,
        // while E2 41 gives -1 and 41 is read afresh.
        if (p + i >= end) return -i;
        const std::uint8_t c = p[i];
        const bool ok = i == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
        if (!ok) return -i;
    }
    return extra + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const int n = sequence_length(p, end);
        if (n < 0) return false;
        p += n;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto* p = begin;
    const auto* end = p + bytes.size();
    std::string out;
    // Only a first guess: a stray byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    while (p < end) {
        const int n = sequence_length(p, end);
        if (n > 0) {
            out.append(bytes.substr(static_cast<std::size_t>(p - begin), static_cast<std::size_t>(n)));
            p += n;
        } else {
            out.append(REPLACEMENT_CHARACTER);
            p += -n;
        }
    }
    return out;
}

std::optional<Scalar> first_scalar(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const int n = sequence_length(p, p + bytes.size());
    if (n < 0) return std::nullopt;
    // Indexed by sequence length; entry 0 is never used. E2 82 AC goes from 0x02 through 0x82 to
    // 0x20AC.
    static constexpr std::uint8_t lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = p[0] & lead_mask[n];
    for (int i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
    return Scalar{c, static_cast<std::size_t>(n)};
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace vemlar::text
