/*
 * Gathers the constants, settings, access tables and assets the application starts with into one
 * AppContext. The developer URL, the version and the access tables can each fail; they are checked
 * one after another, and the first failure is returned in place of a context. The finished parts
 * are then moved into the result, so the local ones are spent afterwards.
 */
#include "context/app_context.hpp"

#include "context/access_tables.hpp"
#include "context/deployment.hpp"
#include "desktop/access/manifests.hpp"
#include "desktop/page_api.hpp"

namespace vemlar::context {

std::expected<AppContext, std::string> build_app_context(EmbeddedAssets assets, const ContextConstants& constants) {
    Identity identity{
        .product_name = "Vemlar",
        .version = std::string(constants.version),
        .identifier = std::string(APP_IDENTIFIER),
        .main_binary_name = std::nullopt,
        .schema = std::nullopt,
    };
    AppSettings app;

    auto dev_url = parse_url(constants.dev_url);
    if (!dev_url) return std::unexpected(dev_url.error());
    BuildSettings build{.dev_url = std::move(*dev_url), .frontend_dist = "../dist"};

    BundleSettings bundle{.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                    "icons/icon.icns", "icons/icon.ico"}};

    PluginSettings plugins;
    plugins.emplace("updater", nlohmann::json{
                                   {"endpoints", nlohmann::json::array({std::string(UPDATER_ENDPOINT)})},
                                   {"pubkey", std::string(UPDATER_PUBLIC_KEY)},
                               });

    // The same constant is kept as plain text in identity and parsed here, so a text that is no
    // semantic version yields an error instead of a context.
    auto version = parse_semver(constants.version);
    if (!version) return std::unexpected(version.error());
    PackageInfo package_info{
        .name = "Vemlar",
        .version = std::move(*version),
        .authors = "you",
        .description = "AI-powered desktop app for managing and automating system setup",
        .package_name = "vemlar-desktop",
    };

    auto tables = build_access_tables({PRODUCTION_DASHBOARD_URL, STAGING_DASHBOARD_URL});
    if (!tables) return std::unexpected(tables.error());
    // Braces evaluate from left to right, so the manifests are made from the tables before those
    // are moved away; with parentheses that order would not be guaranteed.
    desktop::Permissions permissions{desktop::framework_permission_manifests(*tables), std::move(*tables)};

    return AppContext{
        .configuration = {std::move(identity), std::move(app), std::move(build), std::move(bundle),
                          std::move(plugins)},
        .package_info = std::move(package_info),
        .app_icon = std::nullopt,
        .default_window_icon = DEFAULT_WINDOW_ICON,
        .permissions = std::move(permissions),
        .assets = assets,
        .page_api_scripts = {desktop::page_api_scripts()},
    };
}

}  // namespace vemlar::context
