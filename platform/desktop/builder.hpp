#pragma once
// Assembling an application before it runs: plugins, the program's hooks and
// what the backend needs to know about the program (AppConfig).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/access/access_tables.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/invoke.hpp"

namespace vemlar::desktop {

// Runs once on the UI thread when the event loop is ready; an error ends the program.
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle& app)>;
// Runs on the UI thread for every menu event of the application.
using MenuListener = std::function<void(const AppHandle& app, std::string_view id)>;

struct Hooks {
    std::vector<std::string> plugins;  // in the order they were added
    SetupHook setup;
    MenuListener menu_listener;
    CommandDispatcher dispatcher;
};

class Builder {
public:
    Builder& plugin(std::string name) {
        hooks_.plugins.push_back(std::move(name));
        return *this;
    }
    Builder& setup(SetupHook hook) {
        hooks_.setup = std::move(hook);
        return *this;
    }
    Builder& on_menu_event(MenuListener listener) {
        hooks_.menu_listener = std::move(listener);
        return *this;
    }
    // Replaces the dispatcher that page invocations reach.
    Builder& invoke_handler(CommandDispatcher dispatcher) {
        hooks_.dispatcher = std::move(dispatcher);
        return *this;
    }

    const Hooks& hooks() const { return hooks_; }
    Hooks take() && { return std::move(hooks_); }

private:
    Hooks hooks_;
};

// Straight RGBA, rows top to bottom.
struct WindowIcon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The asset stored under `key` (e.g. "/splashscreen.html"), uncompressed.
using AssetLookup = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view key)>;

struct AppConfig {
    std::string identifier;
    AppInfo info;
    WindowIcon window_icon;  // shown by every window
    AssetLookup assets;      // the application's own pages
    // Plugin page APIs, run in every page after the core page API.
    std::vector<std::string> page_api_scripts;
    PluginConfig plugins;
    // The access rules of the page commands; none: every page command is refused.
    const AccessTables* access = nullptr;
    // Keeps alive whatever the fields above refer to.
    std::shared_ptr<const void> owner;
};

}  // namespace vemlar::desktop
