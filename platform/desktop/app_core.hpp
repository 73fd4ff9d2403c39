#pragma once
// What every backend does the same way with the program's hooks: the setup
// hook, menu events and the hand-over of page calls to the dispatcher.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/builder.hpp"

namespace vemlar::desktop {

// The rejection a page receives for a command nobody handles.
std::string command_not_found(std::string_view command);
// What every backend answers for a window label that is taken, or not there.
std::string window_exists(std::string_view label);
std::string window_not_found(std::string_view label);

class AppCore {
public:
    explicit AppCore(Hooks hooks) : hooks_(std::move(hooks)) {}

    const std::vector<std::string>& plugins() const { return hooks_.plugins; }

    // UI thread, once; a missing hook is success. The hook is released after it ran.
    std::expected<void, std::string> run_setup(const AppHandle& app);
    // UI thread.
    void menu_event(const AppHandle& app, std::string_view id);
    // UI thread. The dispatcher either takes the call or it is rejected here
    // with the not-found text, so every call is answered or owned.
    void dispatch(Invocation call);

    // Drops the hooks, and with them the handles they hold, once the event
    // loop has ended.
    void release();

private:
    Hooks hooks_;
};

}  // namespace vemlar::desktop
