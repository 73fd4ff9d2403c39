/*
 * Reduces a URL to its origin by cutting its text, and builds a script guard and an allow-list
 * pattern from such an origin. origin_of works from left to right: scheme, authority up to the
 * path, user info, then port. origin_pattern expects text in the form origin_of returns, with
 * "://" present.
 */
#include "desktop/origin.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vemlar::desktop {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    return {};
}

struct Authority {
    std::string_view host, port;
};

// A bracketed IPv6 host holds colons of its own.
Authority split_port(std::string_view authority) {
    const auto colon = authority.rfind(':');
    // A ']' after the last colon puts that colon inside the brackets: "[::1]" is all host, while
    // "[::1]:8080" splits into "[::1]" and "8080".
    if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos) return {authority, {}};
    return {authority.substr(0, colon), authority.substr(colon + 1)};
}

}  // namespace

std::optional<std::string> origin_of(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    std::string scheme = lower(url.substr(0, sep));
    auto rest = url.substr(sep + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    auto [host, port] = split_port(authority);
    if (host.empty()) return std::nullopt;
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    std::string origin = fmt::format("{}://{}", scheme, lower(host));
    if (!port.empty() && port != default_port(scheme)) origin += fmt::format(":{}", port);
    return origin;
}

std::string confine_to_origin(std::string_view script, std::string_view origin) {
    // Dumping as JSON turns the origin into a quoted, escaped string literal. The line feed after
    // the script keeps a closing line comment in it from swallowing the brace.
    return fmt::format("if (window.location.origin === {}) {{\n{}\n}}", nlohmann::json(origin).dump(), script);
}

std::string origin_pattern(std::string_view origin) {
    auto sep = origin.find("://");
    return fmt::format("{}://{}/*", origin.substr(0, sep), split_port(origin.substr(sep + 3)).host);
}

}  // namespace vemlar::desktop
