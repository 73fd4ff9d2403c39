#pragma once
// Client and session ids: random version-4 UUIDs, 36 lower-case hyphenated characters.
#include <string>

namespace vemlar::server {

// 16 bytes from the operating system's cryptographic source.
std::string new_uuid_v4();

}  // namespace vemlar::server
