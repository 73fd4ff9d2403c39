#pragma once
// Decoding UTF-16 little-endian output, the form "wsl.exe --list" prints in.
#include <string>
#include <string_view>

namespace vemlar::text {

// `bytes` read as UTF-16 little-endian (two bytes per unit, low byte first; a
// last odd byte is dropped) and returned as UTF-8. A surrogate without its
// partner becomes U+FFFD; the unit after it is read on its own.
std::string decode_utf16le_lossy(std::string_view bytes);

}  // namespace vemlar::text
