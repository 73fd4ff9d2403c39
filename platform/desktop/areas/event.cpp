// plugin:event|...: pages listen to named events and emit them to every page
// or to one window. Events the program itself emits take the same road.
#include <algorithm>

#include "desktop/areas/areas.hpp"
#include "desktop/page_scripts.hpp"

namespace vemlar::desktop {

namespace {

void add(PageCommandTable& table, std::string_view name, PageCommand command) {
    table.emplace(page_command_key("event", name), std::move(command));
}

// The target of emit_to: a label, or {"kind": "Window"|"Webview"|"WebviewWindow", "label": ...};
// every window's one web view carries the window's label.
std::expected<std::string, std::string> target_label(const Invocation& call) {
    auto it = call.args.find("target");
    if (it != call.args.end() && it->is_object() && it->contains("label") && (*it)["label"].is_string())
        return (*it)["label"].get<std::string>();
    return page_argument<std::string>(call, "target");
}

nlohmann::json payload_of(const Invocation& call) {
    auto it = call.args.find("payload");
    return it == call.args.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace

void add_event_commands(PageCommandTable& table) {
    add(table, "listen", [](PageCall& c) {
        auto event = page_argument<std::string>(c.call, "event");
        auto handler = event ? page_argument<std::uint32_t>(c.call, "handler") : std::unexpected(event.error());
        if (!handler) return c.call.responder.reject(handler.error());
        std::lock_guard g(c.state.lock);
        c.state.event_listeners.push_back({c.call.window_label, *event, *handler});
        c.call.responder.resolve(*handler);
    });
    add(table, "unlisten", [](PageCall& c) {
        auto event = page_argument<std::string>(c.call, "event");
        auto id = event ? page_argument<std::uint32_t>(c.call, "eventId") : std::unexpected(event.error());
        if (!id) return c.call.responder.reject(id.error());
        std::lock_guard g(c.state.lock);
        std::erase_if(c.state.event_listeners, [&](const PageListener& l) {
            return l.webview == c.call.window_label && l.event == *event && l.handler == *id;
        });
        c.call.responder.resolve(nullptr);
    });
    add(table, "emit", [](PageCall& c) {
        auto event = page_argument<std::string>(c.call, "event");
        if (!event) return c.call.responder.reject(event.error());
        c.call.app.emit(*event, payload_of(c.call));
        c.call.responder.resolve(nullptr);
    });
    add(table, "emit_to", [](PageCall& c) {
        auto event = page_argument<std::string>(c.call, "event");
        auto label = event ? target_label(c.call) : std::unexpected(event.error());
        if (!label) return c.call.responder.reject(label.error());
        // A window that does not exist (any more) hears nothing, as with emit.
        if (auto window = c.call.app.get_window(*label))
            (void)window->eval(event_delivery_script(*event, payload_of(c.call)));
        c.call.responder.resolve(nullptr);
    });
}

}  // namespace vemlar::desktop
