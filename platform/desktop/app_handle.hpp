#pragma once
// The application as the program's own code sees it: a cheap, copyable handle
// usable from any thread. A backend (GTK/WebKit, or headless for tests) does the work.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vemlar::desktop {

class AppBackend {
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

    AppBackend& backend() const { return *backend_; }

private:
    std::shared_ptr<AppBackend> backend_;
};

// $XDG_DATA_HOME when set to an absolute path, else $HOME/.local/share.
std::optional<std::filesystem::path> user_data_dir();

}  // namespace vemlar::desktop
