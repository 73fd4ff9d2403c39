/*
 * Declares the functions through which the core areas put their page commands into a table, and
 * the key format they share.
 */
#pragma once
// The framework's nine core areas, one file each.
#include "desktop/page_commands.hpp"

namespace vemlar::desktop {

void add_app_commands(PageCommandTable& table);
void add_event_commands(PageCommandTable& table);
void add_image_commands(PageCommandTable& table);
void add_menu_commands(PageCommandTable& table);
void add_path_commands(PageCommandTable& table);
void add_resources_commands(PageCommandTable& table);
void add_tray_commands(PageCommandTable& table);
void add_webview_commands(PageCommandTable& table);
void add_window_commands(PageCommandTable& table);

// Passes the caller's table on to the area functions it calls, so their entries end up together.
void add_core_area_commands(PageCommandTable& table);

// "plugin:{area}|{name}"
std::string page_command_key(std::string_view area, std::string_view name);

}  // namespace vemlar::desktop
