#pragma once
// A tray icon as the page describes it; the backend shows it (a status
// notifier item on Linux) and follows every change.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vemlar::desktop {

class Image;
class Resource;

struct TrayState {
    std::shared_ptr<const Image> icon;  // none: the application's window icon
    std::shared_ptr<Resource> menu;     // a menu resource, or none
    std::optional<std::string> tooltip;
    std::optional<std::string> title;   // text beside the icon, where the tray shows one
    bool visible = true;
    bool icon_as_template = false;      // macOS only
    bool menu_on_left_click = true;     // macOS and Windows; Linux trays always open the menu
    // Where icon files go for trays that take icons by file; none: a private temporary folder.
    std::optional<std::filesystem::path> temp_dir;
};

}  // namespace vemlar::desktop
