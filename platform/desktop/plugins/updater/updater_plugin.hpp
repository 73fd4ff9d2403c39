#pragma once
// plugin:updater|...: the self-updater offered to the page: check for a newer
// release, download it (progress streamed on a channel), install it.
#include <string_view>

#include "desktop/page_commands.hpp"

namespace vemlar::desktop::updater_plugin {

std::string_view page_script();
void add_commands(PageCommandTable& table);

}  // namespace vemlar::desktop::updater_plugin
