#pragma once
// Text helpers shared by every room: checking and decoding bytes from files
// and processes.
#include <string_view>

namespace vemlar::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace vemlar::text
