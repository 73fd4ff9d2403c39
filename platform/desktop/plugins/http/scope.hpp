#pragma once
// Which URLs a page may fetch: the scope entries its grants carry, each an
// object {"url": pattern}. A pattern names scheme, host and port exactly; its
// path is a glob ("**" any run, "*" any run without "/"), and a query or
// fragment left out matches any.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/access/access_tables.hpp"
#include "http/url.hpp"

namespace vemlar::desktop::http_plugin {

bool url_matches(const http::Url& url, std::string_view pattern);

// The URL, parsed, when it matches an allow entry of some scope and no deny
// entry of any; else the refusal that names it.
std::expected<http::Url, std::string> check_url_scope(std::string_view url, const std::vector<ScopeLists>& scopes);

std::string url_not_allowed(std::string_view url);

}  // namespace vemlar::desktop::http_plugin
