#pragma once
// Bytes as text for the command runner: ill-formed UTF-8 becomes U+FFFD.
#include <string>
#include <string_view>

#include <unicode/umachine.h>

namespace vemlar::server {

// Each maximal ill-formed subsequence becomes one U+FFFD.
std::string lossy_text(std::string_view bytes);

std::string append_code_point(std::string out, UChar32 c);

}  // namespace vemlar::server
