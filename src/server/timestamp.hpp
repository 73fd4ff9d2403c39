#pragma once
// The RFC 3339 text of a UTC time as the page receives it in "startTimestamp".
#include <string>

#include "server/state.hpp"

namespace vemlar::server {

// "YYYY-MM-DDTHH:MM:SS", then a fraction of 3, 6 or 9 digits only when needed,
// then "+00:00".
std::string format_rfc3339(UtcTime time);

}  // namespace vemlar::server
