#pragma once
// Installing the command-line tool on the host itself with administrator
// rights. On Windows this is not supported; elsewhere the release archive is
// downloaded and unpacked as the user and installed as root through
// "sudo -S", which reads the user's password from its standard input.
#include <expected>
#include <string>
#include <string_view>

#include "desktop/app_handle.hpp"
#include "system/host.hpp"

namespace vemlar::commands {

// Fixed: the install commands that run as root name it.
inline constexpr std::string_view HOST_INSTALL_DIR = "/tmp/vemlar-install";
inline constexpr std::string_view WRONG_PASSWORD = "Incorrect password. Please try again.";

// The commands "sudo" runs: from the unpacked tree to the link.
std::string host_install_commands();

// Blocking. `password` is written only to sudo's standard input and never
// kept; `channel` is "stable" or "beta"; `os` names the system the flow is for.
std::expected<void, std::string> install_on_host(const desktop::AppHandle& app, std::string_view password,
                                                 std::string_view channel, std::string_view release_host,
                                                 std::string_view os = system::OS_NAME);

}  // namespace vemlar::commands
