#pragma once
// A backend without a display: it records what the program asks of it and
// lets tests deliver what a real window system would (page loads, menu
// events, page invocations, a user closing a window).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app_core.hpp"
#include "desktop/builder.hpp"

namespace vemlar::desktop {

// How a page call ended.
struct Settlement {
    bool ok = false;
    nlohmann::json value;  // the resolved value, or the rejection
};

class HeadlessApp : public AppBackend {
public:
    // The calling thread becomes the UI thread.
    static std::shared_ptr<HeadlessApp> build(Builder builder, AppConfig config);
    ~HeadlessApp() override = default;

    AppHandle handle() { return AppHandle(shared_from_this()); }

    // Runs the setup hook, as the event loop does once it is ready.
    std::expected<void, std::string> start();

    // Runs the work posted to the UI thread so far; UI thread only.
    std::size_t pump();
    // Pumps until `done` holds or `limit` passes; returns `done()`. Wakes on
    // every recorded request and posted job, never on a timer alone.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

    // --- what a window system would deliver (UI thread) ---
    void deliver_page_load(const std::string& label, PageLoadEvent kind, const std::string& url);
    // A page of window `label` at `page_url` invokes `command`.
    std::shared_future<Settlement> invoke(const std::string& label, const std::string& page_url, std::string command,
                                          nlohmann::json args);
    // The next create_window for `label` fails with `error`.
    void fail_window(std::string label, std::string error);
    // Drops the hooks and windows so the handles they hold are released.
    void shutdown();

    // --- what was asked ---
    struct Request {
        std::string label;   // the window, empty for application-wide requests
        std::string kind;    // "build", "show", "focus", "close", "eval", "emit", "menu", "exit", or a test's note
        std::string detail;  // the script, event, menu id, exit code...
        bool operator==(const Request&) const = default;
    };
    std::vector<Request> requests() const;
    // Adds an entry of a test's own to the request journal (e.g. a fake server start).
    void note(Request request);
    // The specs of every window built, in order (handlers included).
    std::vector<WindowSpec> built_windows() const;
    std::vector<std::pair<std::string, nlohmann::json>> events() const;
    std::optional<int> exit_code() const;
    const std::vector<std::string>& plugins() const { return core_.plugins(); }
    const AppConfig& config() const { return config_; }

    // --- AppBackend ---
    const std::string& identifier() const override { return config_.identifier; }
    void exit(int code) override;
    void emit(std::string_view event, const nlohmann::json& payload) override;
    void run_on_ui(std::function<void()> fn) override;
    std::expected<void, std::string> create_window(WindowSpec spec) override;
    std::vector<std::string> window_labels() const override;
    std::expected<void, std::string> window_command(const std::string& label, WindowCommand command) override;
    void deliver_menu_event(std::string id) override;
    const PluginConfig& plugin_config() const override { return config_.plugins; }
    const AppInfo& app_info() const override { return config_.info; }
    // A window's facts come from its spec at scale 1 on one 1920x1080 monitor;
    // changes are recorded ("maximize", "cursor").
    std::expected<WindowFacts, std::string> window_facts(const std::string& label) override;
    std::vector<Monitor> monitors() override;
    std::expected<PhysicalPosition, std::string> cursor_position() override;
    std::expected<void, std::string> toggle_maximize(const std::string& label) override;
    std::expected<void, std::string> set_cursor_icon(const std::string& label, const std::string& icon) override;
    // Web views fill their window; toggling the inspector is recorded ("devtools").
    std::expected<PhysicalPosition, std::string> webview_position(const std::string& label) override;
    std::expected<PhysicalSize, std::string> webview_size(const std::string& label) override;
    std::expected<void, std::string> toggle_devtools(const std::string& label) override;
    // Recorded under the tray's id: "tray" with the state as JSON text, "tray-remove".
    std::expected<void, std::string> tray_apply(const std::string& id, const TrayState& state) override;
    void tray_remove(const std::string& id) override;

private:
    HeadlessApp(Builder builder, AppConfig config);
    void record(Request request);
    std::optional<WindowSpec> spec_of(const std::string& label) const;

    AppCore core_;
    AppConfig config_;
    std::thread::id ui_thread_;

    mutable std::mutex lock_;  // guards everything below
    std::condition_variable changed_;
    std::deque<std::function<void()>> posted_;
    std::vector<WindowSpec> built_;
    std::vector<std::string> open_;
    std::vector<std::pair<std::string, std::string>> failing_;
    std::vector<Request> requests_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    std::optional<int> exit_code_;
    std::vector<std::string> maximized_;
};

}  // namespace vemlar::desktop
