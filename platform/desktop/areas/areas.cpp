/*
 * Fills one command table by letting the areas add their own entries, and builds the keys under
 * which those entries are filed and later looked up.
 */
#include "desktop/areas/areas.hpp"

namespace vemlar::desktop {

std::string page_command_key(std::string_view area, std::string_view name) {
    return fmt::format("{}{}|{}", PAGE_COMMAND_PREFIX, area, name);
}

void add_core_area_commands(PageCommandTable& table) {
    add_app_commands(table);
    add_event_commands(table);
    add_window_commands(table);
    add_path_commands(table);
    add_webview_commands(table);
    add_image_commands(table);
    add_resources_commands(table);
    add_tray_commands(table);
}

}  // namespace vemlar::desktop
