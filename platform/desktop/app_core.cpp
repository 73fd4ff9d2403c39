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
    if (is_page_command(call.command)) return dispatch_page_command(call);
    if (hooks_.dispatcher && hooks_.dispatcher(call)) return;
    call.responder.reject(command_not_found(call.command));
}

void AppCore::dispatch_page_command(Invocation& call) {
    static const AccessTables no_grants;
    const AccessTables& tables = config_->access ? *config_->access : no_grants;
    // Every window holds one web view, which carries the window's label.
    auto allowed = check_page_command(tables, call.command, {call.window_label, call.window_label, call.page_url});
    if (!allowed) return call.responder.reject(std::move(allowed.error()));
    const auto& commands = framework_page_commands();
    auto command = commands.find(call.command);
    if (command == commands.end()) return call.responder.reject(command_not_found(call.command));
    PageCall page_call{call, std::move(*allowed), *page_state_, *config_};
    command->second(page_call);
}

void AppCore::release() {
    hooks_ = Hooks{};
    // Menus, images and tray icons go while the window system is still there.
    page_state_ = std::make_unique<PageState>();
}

}  // namespace vemlar::desktop
