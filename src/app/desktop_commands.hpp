#pragma once
// The simple desktop commands: the staging choice, the stored WSL
// distribution, and the two probes of the installed tool.
#include <expected>
#include <optional>
#include <string>

#include "desktop/app_handle.hpp"

namespace vemlar::app {

// Where the tool's link lives inside a distribution.
inline constexpr std::string_view TOOL_LINK = "/usr/local/bin/vemlar";
inline constexpr std::string_view DEFAULT_DISTRO = "Ubuntu";

bool get_staging_mode(const desktop::AppHandle& app);
std::expected<void, std::string> set_staging_mode(const desktop::AppHandle& app, bool enabled);

// The stored distribution as it is, with no default; nothing when no text is
// stored.
std::optional<std::string> get_wsl_distro(const desktop::AppHandle& app);
std::expected<void, std::string> set_wsl_distro(const desktop::AppHandle& app, std::string distro);

// The distribution the tool is probed in: the stored one, else "Ubuntu".
std::string probe_distro(const desktop::AppHandle& app);

// The tool's trimmed "--version" text; nothing when it cannot be run or fails.
std::optional<std::string> get_vemlar_version(const desktop::AppHandle& app);

// True when the tool's link exists in the distribution.
bool is_vemlar_installed(const desktop::AppHandle& app);

}  // namespace vemlar::app
