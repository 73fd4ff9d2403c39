#pragma once
// The page API scripts: the core script, which adds one namespace per core
// area to `window.__VEMLAR__`, then each registered plugin's script. Static
// texts, each ending with a line feed, run in every page in this order.
#include <string_view>
#include <vector>

namespace vemlar::desktop {

std::string_view core_page_api_script();
std::vector<std::string_view> page_api_scripts();

}  // namespace vemlar::desktop
