#include "desktop/plugins/plugins.hpp"

#include <vector>

#include "desktop/plugins/http/http.hpp"
#include "desktop/plugins/oauth/oauth.hpp"
#include "desktop/plugins/opener/opener.hpp"
#include "desktop/plugins/process/process.hpp"
#include "desktop/plugins/updater/updater_plugin.hpp"
#include "desktop/plugins/websocket/websocket.hpp"

namespace vemlar::desktop {

std::span<const PluginPageApi> registered_plugins() {
    // One line per plugin, e.g. {"http", http::page_script(), http::add_commands};
    // a plugin's script is its script.js, compiled in by vemlar_page_script().
    static const std::vector<PluginPageApi> plugins{
        {"http", http_plugin::page_script(), http_plugin::add_commands},
        {"opener", opener::page_script(), opener::add_commands},
        {"process", process_control::page_script(), process_control::add_commands},
        {"updater", updater_plugin::page_script(), updater_plugin::add_commands},
        {"websocket", websocket_plugin::page_script(), websocket_plugin::add_commands},
        {"oauth", {}, oauth::add_commands},  // no page API of its own
    };
    return plugins;
}

}  // namespace vemlar::desktop
