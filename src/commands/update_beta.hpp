#pragma once
// Asking the tool installed on the host to update itself to the beta channel.
#include <expected>
#include <string>

#include "desktop/app_handle.hpp"

namespace vemlar::commands {

// Blocking: runs "/usr/local/bin/vemlar update beta" to its end, then reports
// its output lines and the outcome.
std::expected<void, std::string> update_vemlar_beta(const desktop::AppHandle& app);

}  // namespace vemlar::commands
