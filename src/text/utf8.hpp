#pragma once
// Text helpers shared by every room: checking and decoding bytes from files
// and processes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vemlar::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each ill-formed part replaced by U+FFFD: one
// replacement per maximal subpart of a sequence, as Unicode recommends, so
// a truncated sequence costs one U+FFFD and a stray byte one each.
std::string decode_utf8_lossy(std::string_view bytes);

struct Scalar {
    char32_t value;
    std::size_t length;  // in bytes
};

// The well-formed sequence `bytes` starts with; nothing when `bytes` is empty
// or starts with an ill-formed one.
std::optional<Scalar> first_scalar(std::string_view bytes);

// Appends the UTF-8 form of the scalar value `c`.
void append_utf8(std::string& out, char32_t c);

inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

}  // namespace vemlar::text
