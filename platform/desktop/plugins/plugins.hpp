#pragma once
// The framework's plugins that give the page commands and a page API of their
// own. Adding one is a folder under plugins/ and one line in plugins.cpp.
#include <span>
#include <string_view>

#include "desktop/page_commands.hpp"

namespace vemlar::desktop {

struct PluginPageApi {
    std::string_view name;    // the group of its keys: "plugin:{name}|..."
    std::string_view script;  // adds its namespace to the page API object; ends with a line feed; empty: none
    void (*add_commands)(PageCommandTable& table);
};

// In the order their scripts run, after the core script.
std::span<const PluginPageApi> registered_plugins();

}  // namespace vemlar::desktop
