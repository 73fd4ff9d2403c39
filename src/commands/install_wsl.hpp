#pragma once
// Installing the command-line tool into a WSL distribution: the release
// archive of the distribution's architecture is downloaded on the host,
// unpacked and installed inside the distribution as root through "wsl.exe",
// verified, and the distribution stored as the one terminal runs use.
#include <expected>
#include <string>
#include <string_view>

#include "desktop/app_handle.hpp"

namespace vemlar::commands {

inline constexpr std::string_view INSTALL_DIR_NAME = "vemlar-install";
inline constexpr std::string_view VERIFY_WARNING =
    "Warning: could not verify binary, but install may still have succeeded";

// `text` between single quotes for a POSIX shell, each single quote inside
// written as close, escaped quote, reopen: the shell hands it on unchanged.
std::string shell_quote(std::string_view text);

// The one-line script that unpacks the archive at `archive` (a path inside the
// distribution) and installs the tool as root.
std::string wsl_install_script(std::string_view archive);

// Blocking: runs processes, the download and file work on the calling thread.
// `release_host` is the scheme and host the archive comes from.
std::expected<void, std::string> install_into_wsl(const desktop::AppHandle& app, const std::string& distro,
                                                  std::string_view release_host);

}  // namespace vemlar::commands
