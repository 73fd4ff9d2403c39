#include "desktop/plugins/plugins.hpp"

#include <vector>

namespace vemlar::desktop {

std::span<const PluginPageApi> registered_plugins() {
    // One line per plugin, e.g. {"http", http::PAGE_SCRIPT, http::add_commands}.
    static const std::vector<PluginPageApi> plugins{};
    return plugins;
}

}  // namespace vemlar::desktop
