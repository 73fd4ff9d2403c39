#pragma once
// What every backend does the same way with the program's hooks: the setup
// hook, menu events and the hand-over of page calls to the dispatcher.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/builder.hpp"
#include "desktop/page_commands.hpp"

namespace vemlar::desktop {

// The rejection a page receives for a command nobody handles.
std::string command_not_found(std::string_view command);
// What every backend answers for a window label that is taken, or not there.
std::string window_exists(std::string_view label);
std::string window_not_found(std::string_view label);

class AppCore {
public:
    // `config` is the backend's own, which outlives the core.
    AppCore(Hooks hooks, const AppConfig& config) : hooks_(std::move(hooks)), config_(&config) {}

    const std::vector<std::string>& plugins() const { return hooks_.plugins; }

    // UI thread, once; a missing hook is success. The hook is released after it ran.
    std::expected<void, std::string> run_setup(const AppHandle& app);
    // UI thread.
    void menu_event(const AppHandle& app, std::string_view id);
    // UI thread. A page command ("plugin:...") passes the access check and
    // goes to the framework's own command; any other call goes to the
    // dispatcher, which either takes it or it is rejected here with the
    // not-found text, so every call is answered or owned.
    void dispatch(Invocation call);

    const AppConfig& config() const { return *config_; }
    PageState& page_state() { return *page_state_; }

    // Drops the hooks, and with them the handles they hold, once the event
    // loop has ended.
    void release();

private:
    void dispatch_page_command(Invocation& call);

    Hooks hooks_;
    const AppConfig* config_;
    std::unique_ptr<PageState> page_state_ = std::make_unique<PageState>();
};

}  // namespace vemlar::desktop
