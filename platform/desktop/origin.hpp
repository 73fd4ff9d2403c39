#pragma once
// Confining a window's initialization script to the origin of the window's
// first page.
#include <optional>
#include <string>
#include <string_view>

namespace vemlar::desktop {

// The origin of the application's own pages, whichever backend serves them.
inline constexpr std::string_view APP_PAGE_ORIGIN = "vemlar://localhost";

// The origin of an absolute URL as a browser writes it ("https://host",
// "http://host:8080"): scheme and host in lower case, a default port dropped,
// no path. Nothing for a text that has no "scheme://host".
std::optional<std::string> origin_of(std::string_view url);

// `script`, run only when the page's own `location.origin` equals `origin`.
// The web view's allow-list for user scripts ignores ports, so the page itself
// must check.
std::string confine_to_origin(std::string_view script, std::string_view origin);

// The web view's allow-list pattern for `origin`: "scheme://host/*".
std::string origin_pattern(std::string_view origin);

}  // namespace vemlar::desktop
