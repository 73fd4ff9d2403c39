/*
 * Writes screen geometry as JSON objects and holds AppBackend's own answers to the window queries:
 * an error text, or an empty monitor list.
 */
#include "desktop/window_facts.hpp"

#include "desktop/app_handle.hpp"

namespace vemlar::desktop {

// nlohmann reads a braced list of pairs that each start with a string as an object, so x 5, y 7
// becomes {"x":5,"y":7}.
void to_json(nlohmann::json& out, const PhysicalPosition& p) { out = {{"x", p.x}, {"y", p.y}}; }

void to_json(nlohmann::json& out, const PhysicalSize& s) { out = {{"width", s.width}, {"height", s.height}}; }

void to_json(nlohmann::json& out, const Monitor& m) {
    // A monitor without a name still gets the key, set to null. Positions and sizes go through the
    // two overloads above.
    out = {{"name", m.name ? nlohmann::json(*m.name) : nlohmann::json(nullptr)},
           {"position", m.position},
           {"size", m.size},
           {"workArea", {{"position", m.work_area_position}, {"size", m.work_area_size}}},
           {"scaleFactor", m.scale_factor}};
}

namespace {
std::unexpected<std::string> no_window_system() { return std::unexpected(std::string("no window system in this backend")); }
}  // namespace

std::expected<WindowFacts, std::string> AppBackend::window_facts(const std::string&) { return no_window_system(); }
// The return type has no room for an error, so having no screens to report shows as an empty list.
std::vector<Monitor> AppBackend::monitors() { return {}; }
std::expected<PhysicalPosition, std::string> AppBackend::cursor_position() { return no_window_system(); }
std::expected<void, std::string> AppBackend::toggle_maximize(const std::string&) { return no_window_system(); }
std::expected<void, std::string> AppBackend::set_cursor_icon(const std::string&, const std::string&) {
    return no_window_system();
}

}  // namespace vemlar::desktop
