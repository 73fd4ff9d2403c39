#pragma once
// The access rules this application ships: which page commands the window
// "main" may call from its own pages and the dashboard origins, and the scopes
// of the HTTP client and the URL opener.
#include <expected>
#include <string>
#include <string_view>

#include "desktop/access/access_tables.hpp"

namespace vemlar::context {

// The remote origins that hold rights besides the application's own pages, in order.
struct GrantedOrigins {
    std::string_view production;
    std::string_view staging;
    std::string_view development = "http://localhost:3000";
};

// Fails only when an origin has no scheme and host.
std::expected<desktop::AccessTables, std::string> build_access_tables(const GrantedOrigins& origins);

}  // namespace vemlar::context
