#include "desktop/app_core.hpp"

#include <fmt/format.h>

#include <utility>

namespace vemlar::desktop {

std::string command_not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string window_exists(std::string_view label) {
    return fmt::format("a window with label `{}` already exists", label);
}

std::string window_not_found(std::string_view label) { return fmt::format("window `{}` not found", label); }

std::expected<void, std::string> AppCore::run_setup(const AppHandle& app) {
    // The hook runs once; whatever it captured (the access token among it)
    // goes with it rather than living as long as the application.
    auto setup = std::exchange(hooks_.setup, nullptr);
    if (!setup) return {};
    return setup(app);
}

void AppCore::menu_event(const AppHandle& app, std::string_view id) {
    if (hooks_.menu_listener) hooks_.menu_listener(app, id);
}

void AppCore::dispatch(Invocation call) {
    if (hooks_.dispatcher && hooks_.dispatcher(call)) return;
    call.responder.reject(command_not_found(call.command));
}

void AppCore::release() { hooks_ = Hooks{}; }

}  // namespace vemlar::desktop
