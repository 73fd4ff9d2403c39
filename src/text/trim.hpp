#pragma once
// Trimming by the Unicode White_Space property, not just ASCII blanks.
#include <string_view>

namespace vemlar::text {

// True for the characters of the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// `utf8` without leading and trailing Unicode white space. The text must be
// well-formed UTF-8 (decode it first).
std::string_view trim_unicode_whitespace(std::string_view utf8);

}  // namespace vemlar::text
