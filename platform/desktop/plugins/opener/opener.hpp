#pragma once
// plugin:opener|...: opens links with the user's default program, within the
// plugin's URL scope, and shows files in the file manager. Link clicks that
// would open a new window come to it too: the top frame's through its page
// script, which cancels them, and every other frame's through the web view's
// own new-window and navigation requests.
#include <string>
#include <string_view>

#include "desktop/page_commands.hpp"

namespace vemlar::desktop::opener {

inline constexpr std::string_view OPEN_URL = "plugin:opener|open_url";

std::string_view page_script();
void add_commands(PageCommandTable& table);

// Allowed when the whole URL text matches an allow entry's "url" wildcard
// pattern ("*": any run of characters) and no deny entry's; no scope allows nothing.
bool url_in_scope(const ScopeLists* scope, std::string_view url);

// The opener's refusal of a URL outside its scope.
std::string not_allowed(std::string_view url);

// A link click whose default action the page let go ahead, as the web view
// reports it.
struct LinkClick {
    bool primary = false;  // the primary button, or Enter on a focused link
    bool ctrl = false, shift = false, meta = false, alt = false;
    std::string target;  // the new window's name ("_blank"); empty for a frame that exists
    std::string url;     // resolved
};

// Whether the link goes to the opener in place of a new window: the rule the
// page script applies to the top frame's clicks.
bool hands_over(const LinkClick& click);

}  // namespace vemlar::desktop::opener
