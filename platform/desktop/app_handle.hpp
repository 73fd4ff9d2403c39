#pragma once
// The application as the program's own code sees it: a cheap, copyable handle
// usable from any thread. A backend (GTK/WebKit, or headless for tests) does the work.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/plugin_config.hpp"
#include "desktop/window.hpp"
#include "desktop/window_facts.hpp"

namespace vemlar::desktop {

class MenuNode;
struct TrayState;

class AppBackend : public std::enable_shared_from_this<AppBackend> {
public:
    virtual ~AppBackend() = default;
    // The reverse-domain identifier that names the per-user data folder.
    virtual const std::string& identifier() const = 0;
    // Ends the event loop and the process with `code`; callable from any thread.
    virtual void exit(int code) = 0;
    // Sends a named event with a JSON payload to every page.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
    // Runs `fn` on the UI thread, soon.
    virtual void run_on_ui(std::function<void()> fn) = 0;

    // Builds a window with its web view; UI thread only.
    virtual std::expected<void, std::string> create_window(WindowSpec spec) = 0;
    // Labels of the open windows, in the order they were created; any thread.
    virtual std::vector<std::string> window_labels() const = 0;
    // Any thread; fails when no window has `label`.
    virtual std::expected<void, std::string> window_command(const std::string& label, WindowCommand command) = 0;
    // Hands a menu entry's id to the application's menu-event listener on the UI thread.
    virtual void deliver_menu_event(std::string id) = 0;
    // The configuration the plugins read; none unless the backend was given one.
    virtual const PluginConfig& plugin_config() const {
        static const PluginConfig none;
        return none;
    }
    // Who the application is; nobody unless the backend was given it.
    virtual const AppInfo& app_info() const {
        static const AppInfo none;
        return none;
    }

    // --- what the page commands of the core areas read and change (UI thread) ---
    // The default answers that this backend has no window system.
    virtual std::expected<WindowFacts, std::string> window_facts(const std::string& label);
    virtual std::vector<Monitor> monitors();  // the primary first
    virtual std::expected<PhysicalPosition, std::string> cursor_position();
    virtual std::expected<void, std::string> toggle_maximize(const std::string& label);
    // `icon` is a CSS cursor name ("default", "pointer", "text", "wait"...).
    virtual std::expected<void, std::string> set_cursor_icon(const std::string& label, const std::string& icon);

    // Menus (UI thread). The default answers that this backend shows none.
    // Shows `menu` as the menu bar of window `label`; null takes it away.
    virtual std::expected<void, std::string> set_window_menu(const std::string& label, std::shared_ptr<MenuNode> menu);
    // Shows `menu` on every window, windows made later included.
    virtual std::expected<void, std::string> set_app_menu(std::shared_ptr<MenuNode> menu);
    virtual std::shared_ptr<MenuNode> window_menu(const std::string& label);
    virtual std::shared_ptr<MenuNode> app_menu();
    // `node` changed, or the entries it holds did: whatever shows it follows.
    virtual void menu_changed(const std::shared_ptr<MenuNode>& node);
    // Opens `menu` over window `label`'s web view, at `at` (logical pixels) or else at the pointer.
    virtual std::expected<void, std::string> popup_menu(const std::shared_ptr<MenuNode>& menu, const std::string& label,
                                                        std::optional<std::pair<double, double>> at);
    // Web views
    // Every window holds one web view, labelled as the window; position within the window.
    virtual std::expected<PhysicalPosition, std::string> webview_position(const std::string& label);
    virtual std::expected<PhysicalSize, std::string> webview_size(const std::string& label);
    // Opens the web view's inspector, or closes it when open.
    virtual std::expected<void, std::string> toggle_devtools(const std::string& label);

    // Tray
    // Shows tray icon `id` as `state`, or brings the one shown up to date.
    virtual std::expected<void, std::string> tray_apply(const std::string& id, const TrayState& state);
    virtual void tray_remove(const std::string& id);
};

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<AppBackend> backend) : backend_(std::move(backend)) {}

    // The per-user data folder followed by the identifier; empty when the
    // user's data folder cannot be resolved.
    std::optional<std::filesystem::path> app_data_dir() const;
    void exit(int code) const { backend_->exit(code); }
    void emit(std::string_view event, const nlohmann::json& payload) const { backend_->emit(event, payload); }
    void run_on_ui(std::function<void()> fn) const { backend_->run_on_ui(std::move(fn)); }

    // UI thread only (the setup hook, page-load and menu handlers, the dispatcher).
    std::expected<Window, std::string> build_window(WindowSpec spec) const;
    std::optional<Window> get_window(std::string_view label) const;
    // Every web view, in the order the windows were created.
    std::vector<Webview> webviews() const;
    void deliver_menu_event(std::string id) const { backend_->deliver_menu_event(std::move(id)); }
    const PluginConfig& plugin_config() const { return backend_->plugin_config(); }
    const AppInfo& app_info() const { return backend_->app_info(); }

    AppBackend& backend() const { return *backend_; }

private:
    std::shared_ptr<AppBackend> backend_;
};

}  // namespace vemlar::desktop
