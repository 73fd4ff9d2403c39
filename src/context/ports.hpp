#pragma once
// The local server's candidate ports: start-up probes them and the page's
// HTTP client may reach exactly these.
#include <array>
#include <cstdint>

namespace vemlar::context {

inline constexpr std::array<std::uint16_t, 5> DESKTOP_PORT_CANDIDATES{51050, 51051, 51052, 51053, 51054};

}  // namespace vemlar::context
