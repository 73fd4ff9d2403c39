/*
 * Builds an updater from the application's "updater" settings, version and package kind, or
 * returns the error when no configuration comes out of them.
 */
#include "desktop/plugins/updater/app_updater.hpp"

namespace vemlar::updater {

std::expected<Updater, std::string> updater_for(const desktop::AppHandle& app) {
    const auto& plugins = app.plugin_config();
    const auto settings = plugins.settings.find("updater");
    auto config = config_from_settings(settings == plugins.settings.end() ? nlohmann::json() : settings->second,
                                       app.app_info().version,
                                       Target::this_build(app.app_info().package_kind));
    if (!config) return std::unexpected(config.error());
    // Captures the handle by value, so the callback does not depend on the caller's reference.
    config->exit = [app](int code) { app.exit(code); };
    return Updater::make(std::move(*config));
}

}  // namespace vemlar::updater
