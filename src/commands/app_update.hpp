#pragma once
// The program's own update: check, download with progress events, verify,
// install.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop/app_handle.hpp"

namespace vemlar::commands {

// The "percent" of an "update://progress" event: `downloaded` ÷ `total` × 100
// limited to 0..255 and truncated; 0 when the total is unknown or the
// quotient is not a number.
unsigned progress_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// Blocking: checks for a newer release and, when there is one, sends
// "update://available", downloads it ("update://progress" per chunk, then
// "update://ready"), verifies and installs it. Success also when there is no update.
std::expected<void, std::string> update_app(const desktop::AppHandle& app);

// The desktop command: `update_app` on the runtime's blocking pool.
boost::asio::awaitable<std::expected<void, std::string>> check_for_updates(desktop::AppHandle app);

}  // namespace vemlar::commands
