#pragma once
// Choosing the local server's port before anything else starts.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "context/ports.hpp"

namespace vemlar::app {

using context::DESKTOP_PORT_CANDIDATES;

inline constexpr std::string_view NO_FREE_PORT = "no free port available in desktop candidate set";

// True when a listener binds `host`:`port` (the first of the host's addresses
// that binds); the listener is closed at once, so the port is not held.
bool port_binds(std::string_view host, std::uint16_t port);

// Probes `candidates` in a uniformly shuffled order and takes the first that
// binds on `host`; NO_FREE_PORT when none does.
std::expected<std::uint16_t, std::string> choose_port(std::span<const std::uint16_t> candidates,
                                                      std::string_view host = "localhost");

}  // namespace vemlar::app
