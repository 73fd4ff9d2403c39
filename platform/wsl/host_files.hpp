#pragma once
// Where a distribution finds a file of the host. WSL shows each Windows drive
// under /mnt/<letter>; this build's host is a Linux system whose one tree
// plays that part, so every distribution of the stand-in, host kind included,
// sees the host's "/" under "/mnt". A host path handed to a program inside a
// distribution must take this form: a sandbox's own /tmp is not the host's.
#include <filesystem>
#include <string>
#include <string_view>

namespace vemlar::wsl {

inline constexpr std::string_view HOST_ROOT_MOUNT = "/mnt";

// "/mnt" followed by the absolute host path `path` (made absolute first).
inline std::string host_file_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    return std::string(HOST_ROOT_MOUNT) + absolute.lexically_normal().string();
}

}  // namespace vemlar::wsl
