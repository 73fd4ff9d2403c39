/*
 * Reads the machine's architecture from uname and the user's data folder from the environment.
 */
#include "system/host.hpp"

#include <sys/utsname.h>

#include <cstdlib>

namespace vemlar::system {

std::string machine_name() {
    utsname names{};
    if (::uname(&names) != 0) return {};
    return names.machine;
}

std::optional<std::filesystem::path> user_data_dir() {
    // A relative value is passed over like an empty one, so a result is an absolute path.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}

}  // namespace vemlar::system
