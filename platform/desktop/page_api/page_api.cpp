/*
 * Lists the core script first, then each non-empty plugin script in the order registered_plugins()
 * gives them.
 */
#include "desktop/page_api.hpp"

#include "desktop/plugins/plugins.hpp"

namespace vemlar::desktop {

std::vector<std::string_view> page_api_scripts() {
    std::vector<std::string_view> scripts{core_page_api_script()};
    for (const auto& plugin : registered_plugins())
        if (!plugin.script.empty()) scripts.push_back(plugin.script);
    return scripts;
}

}  // namespace vemlar::desktop
