// plugin:window|...: what a page may read of a window (sizes and positions in
// physical pixels, monitors, states), plus toggling maximize and the cursor.
// The window is the one named by "label", else the caller's own.
#include <array>

#include "desktop/areas/areas.hpp"

namespace vemlar::desktop {

namespace {

using Fact = nlohmann::json (*)(const WindowFacts&);

// Pairs a command name with the function that picks its value out of WindowFacts. Fact is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct FactCommand {
    std::string_view name;
    Fact fact;
};

// The size must match the number of entries. Too many would not compile, but too few would leave
// entries with an empty name and a null function, and add_window_commands would register those as
// well. To add a readable fact, add an entry here and raise the size.
const std::array<FactCommand, 20> FACT_COMMANDS{{
    {"title", [](const WindowFacts& f) { return nlohmann::json(f.title); }},
    {"inner_position", [](const WindowFacts& f) { return nlohmann::json(f.inner_position); }},
    {"outer_position", [](const WindowFacts& f) { return nlohmann::json(f.outer_position); }},
    {"inner_size", [](const WindowFacts& f) { return nlohmann::json(f.inner_size); }},
    {"outer_size", [](const WindowFacts& f) { return nlohmann::json(f.outer_size); }},
    {"scale_factor", [](const WindowFacts& f) { return nlohmann::json(f.scale_factor); }},
    {"is_always_on_top", [](const WindowFacts& f) { return nlohmann::json(f.always_on_top); }},
    {"is_closable", [](const WindowFacts& f) { return nlohmann::json(f.closable); }},
    {"is_decorated", [](const WindowFacts& f) { return nlohmann::json(f.decorated); }},
    {"is_enabled", [](const WindowFacts& f) { return nlohmann::json(f.enabled); }},
    {"is_focused", [](const WindowFacts& f) { return nlohmann::json(f.focused); }},
    {"is_fullscreen", [](const WindowFacts& f) { return nlohmann::json(f.fullscreen); }},
    {"is_maximizable", [](const WindowFacts& f) { return nlohmann::json(f.maximizable); }},
    {"is_maximized", [](const WindowFacts& f) { return nlohmann::json(f.maximized); }},
    {"is_minimizable", [](const WindowFacts& f) { return nlohmann::json(f.minimizable); }},
    {"is_minimized", [](const WindowFacts& f) { return nlohmann::json(f.minimized); }},
    {"is_resizable", [](const WindowFacts& f) { return nlohmann::json(f.resizable); }},
    {"is_visible", [](const WindowFacts& f) { return nlohmann::json(f.visible); }},
    {"theme", [](const WindowFacts& f) { return f.theme ? nlohmann::json(*f.theme) : nlohmann::json(nullptr); }},
    {"current_monitor",
     [](const WindowFacts& f) { return f.current_monitor ? nlohmann::json(*f.current_monitor) : nlohmann::json(nullptr); }},
}};

void add(PageCommandTable& table, std::string_view name, PageCommand command) {
    table.emplace(page_command_key("window", name), std::move(command));
}

std::expected<std::string, std::string> target(const Invocation& call) {
    return page_argument_or<std::string>(call, "label", call.window_label);
}

// An index past the end gives null, so an empty monitor list is an ordinary answer and not an
// error.
nlohmann::json monitor_or_null(const std::vector<Monitor>& monitors, std::size_t index) {
    return index < monitors.size() ? nlohmann::json(monitors[index]) : nlohmann::json(nullptr);
}

// The left and top edges belong to the monitor, the right and bottom ones do not, so a point on a
// shared border matches just one of two neighbours. With position 0 and width 1920, x = 1919.5 is
// inside and x = 1920 is not. The sums are made in double, so a monitor at -1920 correctly ends at
// 0.
bool contains(const Monitor& m, double x, double y) {
    return x >= m.position.x && y >= m.position.y && x < double(m.position.x) + m.size.width &&
           y < double(m.position.y) + m.size.height;
}

}  // namespace

void add_window_commands(PageCommandTable& table) {
    // Registers one command per table entry. The function pointer is copied into the lambda, so
    // the command does not depend on the loop variable.
    for (const auto& command : FACT_COMMANDS)
        add(table, command.name, [fact = command.fact](PageCall& c) {
            auto label = target(c.call);
            if (!label) return c.call.responder.reject(label.error());
            // The facts are fetched anew for each call and one value is taken from them, so two
            // commands in a row may describe different moments.
            auto facts = c.call.app.backend().window_facts(*label);
            if (!facts) return c.call.responder.reject(facts.error());
            c.call.responder.resolve(fact(*facts));
        });
    add(table, "get_all_windows", [](PageCall& c) { c.call.responder.resolve(c.call.app.backend().window_labels()); });
    add(table, "available_monitors", [](PageCall& c) { c.call.responder.resolve(c.call.app.backend().monitors()); });
    // The first monitor in the backend's list is taken as the primary one.
    add(table, "primary_monitor",
        [](PageCall& c) { c.call.responder.resolve(monitor_or_null(c.call.app.backend().monitors(), 0)); });
    add(table, "monitor_from_point", [](PageCall& c) {
        auto x = page_argument<double>(c.call, "x");
        // y is read only when x was valid; otherwise the error of x is passed along, and one test
        // handles both.
        auto y = x ? page_argument<double>(c.call, "y") : std::unexpected(x.error());
        if (!y) return c.call.responder.reject(y.error());
        // The first monitor that contains the point wins, which matters when monitors overlap, as
        // mirrored ones do. A point in a gap between monitors, or outside all of them, ends at the
        // null below.
        for (const auto& m : c.call.app.backend().monitors())
            if (contains(m, *x, *y)) return c.call.responder.resolve(m);
        c.call.responder.resolve(nullptr);
    });
    add(table, "cursor_position", [](PageCall& c) { answer(c.call, c.call.app.backend().cursor_position()); });
    add(table, "internal_toggle_maximize", [](PageCall& c) {
        auto label = target(c.call);
        if (!label) return c.call.responder.reject(label.error());
        answer(c.call, c.call.app.backend().toggle_maximize(*label));
    });
    add(table, "set_cursor_icon", [](PageCall& c) {
        auto label = target(c.call);
        // A bad label is reported before "value" is read, and the test on icon covers both, so
        // label can be dereferenced afterwards.
        auto icon = label ? page_argument<std::string>(c.call, "value") : std::unexpected(label.error());
        if (!icon) return c.call.responder.reject(icon.error());
        answer(c.call, c.call.app.backend().set_cursor_icon(*label, *icon));
    });
}

}  // namespace vemlar::desktop
