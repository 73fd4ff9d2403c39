/*
 * Lists the page commands on offer and marks which ones are granted. The manifests are laid out
 * first, with empty command lists, which fixes their order; the command table is then walked and
 * its keys are sorted into them.
 */
#include "desktop/access/manifests.hpp"

#include <algorithm>
#include <array>

#include "desktop/page_commands.hpp"
#include "desktop/plugins/plugins.hpp"

namespace vemlar::desktop {

namespace {

constexpr std::array<std::string_view, 9> CORE_AREAS{"app",       "event", "image",   "menu",  "path",
                                                     "resources", "tray",  "webview", "window"};

}  // namespace

std::vector<PermissionManifest> framework_permission_manifests(const AccessTables& tables) {
    std::vector<PermissionManifest> manifests{{"core", {}}};
    for (auto area : CORE_AREAS) manifests.push_back({std::string(area), {}});
    for (const auto& plugin : registered_plugins()) manifests.push_back({std::string(plugin.name), {}});
    for (const auto& [key, command] : framework_page_commands()) {
        // For "plugin:http|fetch" this leaves "http|fetch"; bar is 4, so the area is "http" and
        // the command "fetch".
        auto name = std::string_view(key).substr(PAGE_COMMAND_PREFIX.size());
        auto bar = name.find('|');
        auto manifest = std::find_if(manifests.begin(), manifests.end(),
                                     [&](auto& m) { return m.area == name.substr(0, bar); });
        // A command whose area has no manifest is left out.
        if (manifest == manifests.end()) continue;
        manifest->commands.push_back({std::string(name.substr(bar + 1)), tables.granted.contains(key)});
    }
    return manifests;
}

}  // namespace vemlar::desktop
