/*
 * Builds the tables that say which page commands the window "main" may call, from which origins
 * and within which URL patterns. Each granted key is crossed with the list of origins, the own
 * pages first, and gets at least one grant per pair. Scopes are kept apart from the grants: a
 * grant can carry an id that leads to its scope, while another scope is filed under its plugin's
 * name. One unusable origin fails the whole build, and no partial tables are returned.
 */
#include "context/access_tables.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "context/ports.hpp"

namespace vemlar::context {

namespace {

// Every key the window "main" may call, by group.
constexpr std::array<std::string_view, 105> GRANTED_KEYS{
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|vemlar_desktop_version",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:http|fetch",
    "plugin:http|fetch_read_body",
    "plugin:http|fetch_send",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:oauth|cancel",
    "plugin:oauth|start",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:websocket|connect",
    "plugin:websocket|send",
    "plugin:webview|create_webview_window",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|set_cursor_icon",
    "plugin:window|theme",
    "plugin:window|title",
};

constexpr std::string_view MAIN_WINDOW = "main";
// Compared as a whole key, so "plugin:http|fetch_send" and "plugin:http|fetch_read_body" get no
// scope id from it.
constexpr std::string_view HTTP_FETCH = "plugin:http|fetch";
constexpr std::string_view PROCESS_RESTART = "plugin:process|restart";
// Ties the HTTP_FETCH grants to their entry in scopes_by_id; both sides must keep using the same
// number.
constexpr std::uint64_t HTTP_FETCH_SCOPE_ID = 1;

// The trailing bar keeps the match to this one plugin: it takes in the four updater keys of the
// list, but would pass over a plugin whose name merely begins alike.
bool is_updater_key(std::string_view key) { return key.starts_with("plugin:updater|"); }

desktop::CommandGrant grant(desktop::GrantOrigin origin, std::optional<std::uint64_t> scope) {
    return {scope, {std::string(MAIN_WINDOW)}, {}, std::move(origin)};
}

// Fills only the allow list, with one "url" entry per pattern in the order given.
desktop::ScopeLists url_scope(const std::vector<std::string>& patterns) {
    desktop::ScopeLists scope;
    for (const auto& pattern : patterns) scope.allow.push_back({{"url", pattern}});
    return scope;
}

}  // namespace

std::expected<desktop::AccessTables, std::string> build_access_tables(const GrantedOrigins& origins) {
    // The main capability's contexts, in order: the own pages, then the three remote origins.
    std::vector<desktop::GrantOrigin> contexts{desktop::LocalOrigin{}};
    for (auto text : {origins.production, origins.staging, origins.development}) {
        // An origin that cannot be read stops the build here instead of being left out, which
        // would take its rights away without a word.
        auto remote = desktop::remote_origin(text);
        if (!remote) return std::unexpected(fmt::format("invalid origin in the access rules: {}", text));
        contexts.emplace_back(std::move(*remote));
    }

    desktop::AccessTables tables;
    // The size of GRANTED_KEYS is written by hand: a number too small does not compile, but one
    // too large fills up with empty views, which this loop would enter as an empty key.
    for (auto key : GRANTED_KEYS) {
        auto scope = key == HTTP_FETCH ? std::optional(HTTP_FETCH_SCOPE_ID) : std::nullopt;
        std::vector<desktop::CommandGrant> grants;
        // Four contexts give four grants for an ordinary key. With the extras below, the restart
        // key ends at eight and an updater key at five.
        for (const auto& origin : contexts) grants.push_back(grant(origin, scope));
        // Restart is granted twice by the main capability, and the updater
        // capability grants the updater keys once more to the own pages.
        if (key == PROCESS_RESTART)
            for (const auto& origin : contexts) grants.push_back(grant(origin, scope));
        if (is_updater_key(key)) grants.push_back(grant(desktop::LocalOrigin{}, std::nullopt));
        tables.granted.emplace(key, std::move(grants));
    }

    std::vector<std::string> local_server;
    for (auto port : DESKTOP_PORT_CANDIDATES) local_server.push_back(fmt::format("http://localhost:{}/**", port));
    tables.scopes_by_id.emplace(HTTP_FETCH_SCOPE_ID, url_scope(local_server));
    // Filed by plugin name, as the grants of the opener keys carry no scope id.
    tables.scopes_by_plugin.emplace("opener", url_scope({"mailto:*", "tel:*", "http://*", "https://*"}));
    // Each listed key starts with "plugin:", so the tables hold no grant for a command named
    // otherwise.
    tables.app_commands_ruled = false;
    return tables;
}

}  // namespace vemlar::context
