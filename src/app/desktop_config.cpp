/*
 * Moves the context into shared ownership and fills the desktop configuration from it, partly by
 * copy and partly by reference into it.
 */
#include "app/desktop_config.hpp"

#include <memory>

namespace vemlar::app {

desktop::AppConfig desktop_config(context::AppContext context) {
    auto owned = std::make_shared<const context::AppContext>(std::move(context));
    desktop::AppConfig config;
    config.identifier = owned->configuration.identity.identifier;
    config.info = {owned->package_info.name, owned->configuration.identity.version,
                   std::string(context::PACKAGE_KIND)};
    // A raw pointer into the shared context, valid only while `owned` lives; config.owner below
    // keeps it alive for as long as the configuration, or a copy of it, exists.
    config.access = &owned->permissions.tables;
    const auto& icon = owned->default_window_icon;
    config.window_icon = {icon.rgba, icon.width, icon.height};
    config.assets = [owned](std::string_view key) { return owned->assets.get(key); };
    for (auto script : owned->page_api_scripts.scripts) config.page_api_scripts.emplace_back(script);
    config.plugins.settings = owned->configuration.plugins;
    config.owner = owned;
    return config;
}

}  // namespace vemlar::app
