#pragma once
// What the framework's plugins read of the application's configuration.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace vemlar::desktop {

// Who the application is; the page may ask for it, and the self-updater
// compares against its version and takes its package kind's release entry.
struct AppInfo {
    std::string name;
    std::string version;
    std::string package_kind;  // the kind of package the executable ships in, e.g. "nsis"
};

struct PluginConfig {
    std::map<std::string, nlohmann::json> settings;  // by plugin name
};

}  // namespace vemlar::desktop
