/*
 * Plain value types carry window and screen geometry, and the to_json overloads turn the geometry
 * types into JSON.
 */
#pragma once
// What the page may read of a window and the screens, in physical pixels, as
// the window system reports it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vemlar::desktop {

struct PhysicalPosition {
    // Signed, because a screen left of or above the origin has negative coordinates: one 1920
    // pixels wide, directly left of it, starts at x = -1920.
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
    // When empty, to_json writes null.
    std::optional<std::string> name;
    PhysicalPosition position;
    PhysicalSize size;
    PhysicalPosition work_area_position;
    PhysicalSize work_area_size;
    // Physical pixels per logical pixel: at 1.5, a logical width of 800 covers 1200 physical
    // pixels.
    double scale_factor = 1;
};

struct WindowFacts {
    std::string title;
    PhysicalPosition inner_position, outer_position;
    PhysicalSize inner_size, outer_size;
    double scale_factor = 1;
    bool always_on_top = false, closable = true, decorated = true, enabled = true, focused = false,
         fullscreen = false, maximizable = true, maximized = false, minimizable = true, minimized = false,
         resizable = true, visible = false;
    std::optional<std::string> theme;  // "light" or "dark"
    std::optional<Monitor> current_monitor;
};

// These overloads must stay in the namespace of their types, since nlohmann finds them by
// argument-dependent lookup.
void to_json(nlohmann::json& out, const PhysicalPosition& p);
void to_json(nlohmann::json& out, const PhysicalSize& s);
void to_json(nlohmann::json& out, const Monitor& m);

}  // namespace vemlar::desktop
