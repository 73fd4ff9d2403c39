/*
 * Decides whether a page command may run by matching its key and its caller against the access
 * tables. An entry among the refusals settles the matter first; otherwise at least one grant must
 * fit both the page's origin and a label. The scopes of the fitting grants are handed over as
 * pointers into the tables, so the tables must outlive the result.
 */
#include "desktop/access/access_check.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/origin.hpp"

namespace vemlar::desktop {

namespace {

// A page URL that yields no origin matches no grant, not even a local one. The comparison is plain
// equality: stars have no meaning here, unlike in labels.
bool origin_matches(const GrantOrigin& origin, const std::optional<std::string>& page_origin) {
    if (!page_origin) return false;
    if (std::holds_alternative<LocalOrigin>(origin)) return *page_origin == APP_PAGE_ORIGIN;
    return *page_origin == std::get<RemoteOrigin>(origin).pattern;
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](auto& p) { return label_matches(p, label); });
}

// "plugin:http|fetch" belongs to the plugin "http".
std::string_view plugin_of(std::string_view key) {
    // The prefix is cut unchecked, so the key must be one that is_page_command accepts. Without a
    // '|' the whole remainder counts as the plugin.
    key.remove_prefix(PAGE_COMMAND_PREFIX.size());
    return key.substr(0, key.find('|'));
}

}  // namespace

std::optional<RemoteOrigin> remote_origin(std::string_view origin) {
    auto pattern = origin_of(origin);
    if (!pattern) return std::nullopt;
    return RemoteOrigin{std::string(origin), std::move(*pattern)};
}

bool is_page_command(std::string_view key) { return key.starts_with(PAGE_COMMAND_PREFIX); }

std::string not_allowed_by_acl(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

bool label_matches(std::string_view pattern, std::string_view label) {
    // Greedy match with one backtrack point per star: linear enough for labels.
    std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            // The last star takes in one more character and matching restarts behind it. With
            // "a*c" and "abcc", the first c uses up the pattern too early; the retry from the
            // second c then succeeds.
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::expected<Allowed, std::string> check_page_command(const AccessTables& tables, std::string_view key,
                                                       const Caller& caller) {
    // A refusal holds for every caller: its origin and patterns are not looked at.
    if (tables.refused.contains(key)) return std::unexpected(not_allowed_by_acl(key));
    auto grants = tables.granted.find(key);
    if (grants == tables.granted.end()) return std::unexpected(not_allowed_by_acl(key));

    const auto page_origin = origin_of(caller.page_url);
    Allowed allowed;
    bool any = false;
    for (const auto& grant : grants->second) {
        if (!origin_matches(grant.origin, page_origin)) continue;
        if (!any_matches(grant.window_patterns, caller.window_label) &&
            !any_matches(grant.webview_patterns, caller.webview_label))
            continue;
        any = true;
        // A grant without a scope still allows the command; it just adds nothing to
        // command_scopes.
        if (!grant.scope_ref) continue;
        if (auto scope = tables.scopes_by_id.find(*grant.scope_ref); scope != tables.scopes_by_id.end())
            allowed.command_scopes.push_back(&scope->second);
    }
    if (!any) return std::unexpected(not_allowed_by_acl(key));
    if (auto scope = tables.scopes_by_plugin.find(plugin_of(key)); scope != tables.scopes_by_plugin.end())
        allowed.plugin_scope = &scope->second;
    return allowed;
}

}  // namespace vemlar::desktop
