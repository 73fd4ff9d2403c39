// plugin:app|...: who the application is, and listeners for its own events.
#include <algorithm>

#include "desktop/areas/areas.hpp"

namespace vemlar::desktop {

namespace {

// This desktop layer's own version, which the page may ask for apart from the application's.
constexpr std::string_view FRAMEWORK_VERSION = "1.0.0";

void add(PageCommandTable& table, std::string_view name, PageCommand command) {
    // The area is fixed here, so the registrations below give bare names: "version" is filed as
    // "plugin:app|version".
    table.emplace(page_command_key("app", name), std::move(command));
}

}  // namespace

void add_app_commands(PageCommandTable& table) {
    add(table, "name", [](PageCall& c) { c.call.responder.resolve(c.config.info.name); });
    add(table, "version", [](PageCall& c) { c.call.responder.resolve(c.config.info.version); });
    add(table, "identifier", [](PageCall& c) { c.call.responder.resolve(c.config.identifier); });
    add(table, "bundle_type", [](PageCall& c) { c.call.responder.resolve(c.config.info.package_kind); });
    add(table, "vemlar_desktop_version", [](PageCall& c) { c.call.responder.resolve(FRAMEWORK_VERSION); });
    add(table, "register_listener", [](PageCall& c) {
        auto event = page_argument<std::string>(c.call, "event");
        // A failed event argument passes its error on to handler, so the one check below covers
        // both, and neither value is read before it.
        auto handler = event ? page_argument<std::uint32_t>(c.call, "handler") : std::unexpected(event.error());
        if (!handler) return c.call.responder.reject(handler.error());
        // Taken only once the arguments are good, and held until the lambda returns, so the answer
        // is sent under the lock too.
        std::lock_guard g(c.state.lock);
        // Nothing looks for an equal entry, so registering the same handler twice stores it twice;
        // one remove_listener call then erases both.
        c.state.app_listeners.push_back({c.call.window_label, *event, *handler});
        c.call.responder.resolve(nullptr);
    });
    add(table, "remove_listener", [](PageCall& c) {
        auto event = page_argument<std::string>(c.call, "event");
        auto handler = event ? page_argument<std::uint32_t>(c.call, "handler") : std::unexpected(event.error());
        if (!handler) return c.call.responder.reject(handler.error());
        std::lock_guard g(c.state.lock);
        // The caller's own window label is part of the match, so a page cannot remove another
        // window's listeners. When nothing matches, the call still resolves with null.
        std::erase_if(c.state.app_listeners, [&](const PageListener& l) {
            return l.webview == c.call.window_label && l.event == *event && l.handler == *handler;
        });
        c.call.responder.resolve(nullptr);
    });
}

}  // namespace vemlar::desktop
