#include "desktop/app_handle.hpp"

#include <cstdlib>

namespace vemlar::desktop {

std::optional<std::filesystem::path> user_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> AppHandle::app_data_dir() const {
    auto base = user_data_dir();
    if (!base) return std::nullopt;
    return *base / backend_->identifier();
}

}  // namespace vemlar::desktop
