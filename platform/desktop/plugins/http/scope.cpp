/*
 * Decides whether a URL may be fetched by parsing it and testing it against the scope entries.
 * check_url_scope runs url_matches over the allow and deny lists; url_matches splits each pattern
 * with read_pattern, compares scheme, host and port, and leaves path, query and fragment to the
 * recursive glob_matches. A URL that does not parse gets the same refusal as one out of scope.
 */
#include "desktop/plugins/http/scope.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

namespace vemlar::desktop::http_plugin {
namespace {

bool same_text(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

// "**" matches any run, "*" any run without "/".
bool glob_matches(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern.starts_with("**")) {
        // Tries each split, from taking nothing to taking all the text, and lets the rest of the
        // pattern decide.
        for (std::size_t i = 0; i <= text.size(); ++i)
            if (glob_matches(pattern.substr(2), text.substr(i))) return true;
        return false;
    }
    if (pattern.front() == '*') {
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (glob_matches(pattern.substr(1), text.substr(i))) return true;
            if (i < text.size() && text[i] == '/') return false;
        }
        return false;
    }
    return !text.empty() && pattern.front() == text.front() && glob_matches(pattern.substr(1), text.substr(1));
}

// The fields are views into the pattern text, which must outlive them.
struct Pattern {
    std::string_view scheme, host, port, path, query, fragment;
    bool has_query = false, has_fragment = false;
};

std::optional<Pattern> read_pattern(std::string_view text) {
    Pattern p;
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    p.scheme = text.substr(0, scheme_end);
    text.remove_prefix(scheme_end + 3);
    // The fragment is cut off before the query, so a "?" after "#" stays in the fragment. A bare
    // trailing "#" or "?" counts as left out.
    if (auto hash = text.find('#'); hash != std::string_view::npos) {
        p.fragment = text.substr(hash + 1);
        p.has_fragment = !p.fragment.empty();
        text = text.substr(0, hash);
    }
    if (auto mark = text.find('?'); mark != std::string_view::npos) {
        p.query = text.substr(mark + 1);
        p.has_query = !p.query.empty();
        text = text.substr(0, mark);
    }
    auto slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    p.path = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    // The port follows the last colon that is not inside an IPv6 address.
    auto bracket = authority.rfind(']');
    // In "[::1]:8080" the last colon follows the bracket, giving port 8080; in "[::1]" it lies
    // before the bracket, so there is no port.
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        p.port = authority.substr(colon + 1);
        authority = authority.substr(0, colon);
    }
    p.host = authority;
    return p;
}

}  // namespace

std::string url_not_allowed(std::string_view url) { return fmt::format("url not allowed on the configured scope: {}", url); }

bool url_matches(const http::Url& url, std::string_view pattern_text) {
    auto pattern = read_pattern(pattern_text);
    if (!pattern || !same_text(pattern->scheme, url.scheme) || !same_text(pattern->host, url.host)) return false;
    // Without a port, the pattern is parsed as a URL itself and the port parse_url yields must
    // equal the URL's. A given port is compared as text.
    if (pattern->port.empty()) {
        auto defaults = http::parse_url(fmt::format("{}://{}/", pattern->scheme, pattern->host));
        if (!defaults || defaults->port != url.port) return false;
    } else if (pattern->port != std::to_string(url.port)) {
        return false;
    }
    // No path, or "/", stands for any path.
    if (!pattern->path.empty() && pattern->path != "/" && !glob_matches(pattern->path, url.path)) return false;
    if (pattern->has_query && !glob_matches(pattern->query, url.query)) return false;
    return !pattern->has_fragment || glob_matches(pattern->fragment, url.fragment);
}

std::expected<http::Url, std::string> check_url_scope(std::string_view text, const std::vector<ScopeLists>& scopes) {
    auto url = http::parse_url(text);
    if (!url) return std::unexpected(url_not_allowed(text));
    auto matches = [&](const nlohmann::json& entry) {
        return entry.is_object() && entry.contains("url") && entry["url"].is_string() &&
               url_matches(*url, entry["url"].get_ref<const std::string&>());
    };
    // Both flags are gathered over the whole list before the decision, so a deny entry in one
    // scope overrides an allow entry in another. With no scopes, the URL is refused.
    bool allowed = false, denied = false;
    for (const auto& scope : scopes) {
        allowed = allowed || std::any_of(scope.allow.begin(), scope.allow.end(), matches);
        denied = denied || std::any_of(scope.deny.begin(), scope.deny.end(), matches);
    }
    if (!allowed || denied) return std::unexpected(url_not_allowed(text));
    return url;
}

}  // namespace vemlar::desktop::http_plugin
