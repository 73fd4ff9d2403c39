#pragma once
// Menus a page builds: a tree of entries that whatever shows it (a window's
// menu bar, a context menu) follows. Entries are resources the page refers to
// by id. UI thread only.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/page_commands.hpp"

namespace vemlar::desktop {

class AppHandle;

enum class MenuKind { Menu, Submenu, Item, Check, Icon, Predefined };

// Entries whose action the window system supplies.
enum class PredefinedItem {
    Separator, Copy, Cut, Paste, SelectAll, Undo, Redo, Minimize, Maximize, Fullscreen,
    Hide, HideOthers, ShowAll, CloseWindow, Quit, About, Services, BringAllToFront,
};

// The page's names: "Menu", "Submenu", "MenuItem", "CheckMenuItem", "IconMenuItem", "PredefinedMenuItem".
std::string_view menu_kind_name(MenuKind kind);
std::optional<MenuKind> menu_kind_named(std::string_view name);
std::string_view predefined_name(PredefinedItem item);
std::optional<PredefinedItem> predefined_named(std::string_view name);
// Entries that only mean something on macOS; other systems leave them out.
bool macos_only(PredefinedItem item);

// A key with modifiers, as this system reads it: "CmdOrCtrl" is Control,
// "Cmd"/"Super"/"Meta" the Super key.
struct Accelerator {
    bool control = false, shift = false, alt = false, super = false;
    // "A".."Z", "0".."9", "F1".."F24", or a named key: "Enter", "Space", "Plus", "Comma"...
    std::string key;
    bool operator==(const Accelerator&) const = default;
};
// "CmdOrCtrl+Shift+Z"; words are read without letter case.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// A theme icon by name, or straight RGBA pixels (rows top to bottom).
struct MenuIcon {
    std::string name;
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0, height = 0;
    bool operator==(const MenuIcon&) const = default;
};

struct AboutMetadata {
    std::string name, version, comments, copyright, website;
};

// The page-side handler that hears the entry was chosen, in the web view that made it.
struct MenuAction {
    std::string webview;
    std::uint32_t handler = 0;
};

class MenuNode : public Resource {
public:
    MenuKind kind = MenuKind::Item;
    std::string id;  // what the menu-event listener receives
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator_text;
    std::optional<Accelerator> accelerator;
    std::optional<MenuIcon> icon;
    PredefinedItem predefined = PredefinedItem::Separator;
    AboutMetadata about;
    std::vector<std::shared_ptr<MenuNode>> items;  // of a menu or a submenu
    std::optional<MenuAction> action;
    std::uint32_t rid = 0;  // its id among the page's resources

    bool holds_items() const { return kind == MenuKind::Menu || kind == MenuKind::Submenu; }
    // This node, or an entry anywhere below it, is `other`.
    bool contains(const MenuNode& other) const;
    // The first entry with `id`: among the direct entries first, then below them.
    std::shared_ptr<MenuNode> find(std::string_view id) const;
};

// The event that carries a chosen entry to the page that made it.
inline constexpr std::string_view MENU_ACTION_EVENT = "menu://action";

// A user chose `item` (a check item has already flipped): the application's
// menu-event listener gets its id, and the page that made it its action.
void announce_menu_choice(const AppHandle& app, const MenuNode& item);

}  // namespace vemlar::desktop
