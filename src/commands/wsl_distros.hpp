#pragma once
// The WSL distribution commands: which distributions exist, whether WSL
// answers at all, and the guided installation of WSL.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_handle.hpp"

namespace vemlar::commands {

inline constexpr std::string_view WSL_NOT_INSTALLED_LINE =
    "WSL is not installed. Opening elevated PowerShell to install WSL...";
inline constexpr std::string_view WSL_RESTART_LINE =
    "After WSL installs, please restart your computer and reopen Vemlar.";
inline constexpr std::string_view WSL_INSTALL_POWERSHELL_COMMAND =
    "Start-Process powershell -Verb RunAs -ArgumentList '-NoExit', 'wsl --install'";

// The names "wsl.exe --list --quiet" printed (UTF-16 little-endian), one per
// non-blank line, in order.
std::vector<std::string> parse_distro_list(std::string_view utf16le_output);

// The installed distributions, whatever the exit code of "wsl.exe"; fails
// only when it cannot be started.
std::expected<std::vector<std::string>, std::string> get_wsl_distros();

// True when "wsl.exe --list --quiet" starts and exits with code 0.
bool check_wsl_installed();

// Tells the page what is about to happen, then starts an elevated PowerShell
// that installs WSL, without waiting for it.
std::expected<void, std::string> guide_wsl_install(const desktop::AppHandle& app);

}  // namespace vemlar::commands
