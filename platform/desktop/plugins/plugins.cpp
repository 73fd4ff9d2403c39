#include "desktop/plugins/plugins.hpp"

#include <vector>

namespace vemlar::desktop {

std::span<const PluginPageApi> registered_plugins() {
    // One line per plugin, e.g. {"http", http::page_script(), http::add_commands};
    // a plugin's script is its script.js, compiled in by vemlar_page_script().
    static const std::vector<PluginPageApi> plugins{};
    return plugins;
}

}  // namespace vemlar::desktop
