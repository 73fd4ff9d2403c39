#pragma once
// The build-time application context: everything the desktop layer needs to
// know about this program, assembled once per start.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/embedded_assets.hpp"
#include "desktop/access/access_tables.hpp"
#include "context/parse.hpp"

namespace vemlar::context {

inline constexpr std::string_view APP_IDENTIFIER = "com.pellumar.vemlar-desktop";

// The kind of package this executable ships in; the self-updater picks the
// release entry for it. Kept apart from the context on purpose. A Windows
// build ships as an NSIS installer, this one as a portable tar.gz archive of
// the program's folder.
#if defined(_WIN32)
inline constexpr std::string_view PACKAGE_KIND = "nsis";
#else
inline constexpr std::string_view PACKAGE_KIND = "tgz";
#endif

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::optional<std::string> main_binary_name;
    std::optional<std::string> schema;
};

struct CspSettings {
    std::optional<std::string> policy;
    std::optional<std::string> dev_policy;
    bool freeze_policy_changes = true;  // the framework never rewrites the stored pages
};

struct AssetProtocol {
    bool enabled = false;
    std::vector<std::string> allowed_paths;
};

struct AppSettings {
    std::vector<nlohmann::json> windows;  // none: the setup hook opens both windows
    std::optional<nlohmann::json> tray_icon;
    bool global_page_api = true;
    CspSettings csp;
    std::map<std::string, std::string> extra_headers;
    AssetProtocol asset_protocol;
    bool isolation = false;
    bool freeze_prototype = false;
    std::vector<std::string> capabilities;  // none listed: every capability applies
    bool macos_private_api = false;
    bool linux_app_id = false;
};

struct BuildSettings {
    Url dev_url;
    std::filesystem::path frontend_dist;
};

struct BundleSettings {
    std::vector<std::string> icons;
};

// Ordered by plugin name.
using PluginSettings = std::map<std::string, nlohmann::json>;

struct Configuration {
    Identity identity;
    AppSettings app;
    BuildSettings build;
    BundleSettings bundle;
    PluginSettings plugins;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

// The page API scripts, run in every page, the core first; each ends with a line feed.
struct PageApiScripts {
    std::vector<std::string_view> scripts;
};

struct AppContext {
    Configuration configuration;
    PackageInfo package_info;
    std::optional<Icon> app_icon;
    Icon default_window_icon;
    desktop::Permissions permissions;
    EmbeddedAssets assets;
    PageApiScripts page_api_scripts;
};

// The texts parsed while the context is built; tests substitute broken ones.
struct ContextConstants {
    std::string_view version = "0.8.1";
    std::string_view dev_url = "http://localhost:1420/";
};

// Builds the context around `assets`. Fails only when a constant does not
// parse, and then returns no part of the context.
std::expected<AppContext, std::string> build_app_context(EmbeddedAssets assets,
                                                         const ContextConstants& constants = {});

}  // namespace vemlar::context
