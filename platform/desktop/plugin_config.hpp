#pragma once
// What the framework's plugins read of the application's configuration.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace vemlar::desktop {

struct PluginConfig {
    std::string version;       // the program's package version
    std::string package_kind;  // the kind of package this build ships in
    std::map<std::string, nlohmann::json> settings;  // by plugin name
};

}  // namespace vemlar::desktop
