/*
 * Turns errno values into text; call `last_os_error` before another call can change errno.
 */
#include "system/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vemlar::system {

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

std::string last_os_error() { return os_error_text(errno); }

}  // namespace vemlar::system
