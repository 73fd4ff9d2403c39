#pragma once
// The check every page command ("plugin:...") passes before it runs.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/access/access_tables.hpp"

namespace vemlar::desktop {

inline constexpr std::string_view PAGE_COMMAND_PREFIX = "plugin:";

bool is_page_command(std::string_view key);

// The page's refusal for a key the tables do not grant to the caller.
std::string not_allowed_by_acl(std::string_view key);

// Who calls: taken from the web view itself, never from the page's message.
struct Caller {
    std::string_view window_label;
    std::string_view webview_label;
    std::string_view page_url;  // the page's true URL
};

// What an allowed command receives: the command scopes of the grants that
// matched, and its plugin's plugin-wide scope.
struct Allowed {
    std::vector<const ScopeLists*> command_scopes;
    const ScopeLists* plugin_scope = nullptr;
};

std::expected<Allowed, std::string> check_page_command(const AccessTables& tables, std::string_view key,
                                                       const Caller& caller);

// "*" stands for any run of characters, the rest matches exactly.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace vemlar::desktop
