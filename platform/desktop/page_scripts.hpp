#pragma once
// The scripts the desktop layer puts into pages: the page API that pages use
// (`window.__VEMLAR__`: invoke a command, listen to events) and the native end
// of the script bridge, which runs in an isolated script world of top frames
// only, so that page scripts and cross-origin frames cannot reach it.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vemlar::desktop {

// The isolated script world and the message channel of the bridge.
inline constexpr const char* BRIDGE_WORLD = "vemlar-bridge";
inline constexpr const char* BRIDGE_CHANNEL = "vemlar_invoke";

// Main world, every frame, document start.
std::string_view page_api_script();
// Isolated world, top frame, document start.
std::string_view bridge_script();
// Tells the page API which window and web view it runs in, for its defaults
// only: the native side takes the caller from the web view itself.
std::string window_metadata_script(std::string_view label);
// Delivers an event to the listeners of one page (main world).
std::string event_delivery_script(std::string_view event, const nlohmann::json& payload);
// Writes `error` to the page's console, where the page's own failed calls go.
std::string console_error_script(const nlohmann::json& error);

}  // namespace vemlar::desktop
