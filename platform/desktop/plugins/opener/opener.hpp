#pragma once
// plugin:opener|...: opens links with the user's default program, within the
// plugin's URL scope, and shows files in the file manager. Its page script
// also hands link clicks that would open a new window to it.
#include <string>
#include <string_view>

#include "desktop/page_commands.hpp"

namespace vemlar::desktop::opener {

std::string_view page_script();
void add_commands(PageCommandTable& table);

// Allowed when the whole URL text matches an allow entry's "url" wildcard
// pattern ("*": any run of characters) and no deny entry's; no scope allows nothing.
bool url_in_scope(const ScopeLists* scope, std::string_view url);

// The opener's refusal of a URL outside its scope.
std::string not_allowed(std::string_view url);

}  // namespace vemlar::desktop::opener
