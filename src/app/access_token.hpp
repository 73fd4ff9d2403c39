#pragma once
// The per-start secret that the dashboard page presents to the local server.
#include <string>

namespace vemlar::app {

inline constexpr std::size_t ACCESS_TOKEN_LENGTH = 32;

// 32 characters drawn uniformly from A-Z, a-z and 0-9 by the operating
// system's cryptographically secure generator. Never written anywhere.
std::string make_access_token();

}  // namespace vemlar::app
