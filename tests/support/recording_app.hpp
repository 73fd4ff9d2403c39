/*
 * Stores exit codes and emitted events in vectors instead of acting on them, and answers window
 * requests with an error or an empty list. A test sets `plugins` and `info` first, passes the
 * object on through recording_handle, and reads the records afterwards. exit, emit and exit_codes
 * share one mutex.
 */
#pragma once
// An application backend that only records what is asked of it.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app_handle.hpp"

namespace vemlar::test_support {

class RecordingApp : public desktop::AppBackend {
public:
    explicit RecordingApp(std::string identifier = "com.pellumar.vemlar-desktop") : identifier_(std::move(identifier)) {}

    const std::string& identifier() const override { return identifier_; }
    // Returns to its caller, so the code after the call keeps running and a second call adds a
    // second code.
    void exit(int code) override {
        std::lock_guard g(lock_);
        exits.push_back(code);
    }
    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard g(lock_);
        events.emplace_back(std::string(event), payload);
    }
    // Runs `fn` on the calling thread before returning. The lock is not held here, so `fn` may
    // itself call emit or exit.
    void run_on_ui(std::function<void()> fn) override { fn(); }
    // It has no windows.
    std::expected<void, std::string> create_window(desktop::WindowSpec) override {
        return std::unexpected("the recording application has no windows");
    }
    std::vector<std::string> window_labels() const override { return {}; }
    std::expected<void, std::string> window_command(const std::string& label, desktop::WindowCommand) override {
        return std::unexpected("window `" + label + "` not found");
    }
    void deliver_menu_event(std::string) override {}
    const desktop::PluginConfig& plugin_config() const override { return plugins; }
    const desktop::AppInfo& app_info() const override { return info; }

    // Hands out a copy made under the lock, which stays unchanged when another thread calls exit
    // later.
    std::vector<int> exit_codes() {
        std::lock_guard g(lock_);
        return exits;
    }

    std::vector<int> exits;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    desktop::PluginConfig plugins;  // what the plugins read; set before use
    desktop::AppInfo info;          // who the application is; set before use

private:
    std::string identifier_;
    std::mutex lock_;
};

// Without an argument each call makes a new application. A test that wants to read the records
// passes its own pointer and keeps a copy of it.
inline desktop::AppHandle recording_handle(std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>()) {
    return desktop::AppHandle(std::move(app));
}

}  // namespace vemlar::test_support
