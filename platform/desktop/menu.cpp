/*
 * Holds the menu code that needs no toolkit: translation between menu enums and their names,
 * accelerator parsing, searches through a tree of `MenuNode` and the reporting of a chosen entry.
 * It also gives `AppBackend` default menu methods, which serve backends that do not override them.
 * The name tables are searched in both directions, and names must match exactly, whereas
 * accelerator words are lowercased before they are compared.
 */
#include "desktop/menu.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "desktop/app_handle.hpp"
#include "desktop/page_scripts.hpp"

namespace vemlar::desktop {

namespace {

// Keep the array size equal to the number of entries. Surplus pairs would be value-initialized,
// and an empty name would then match one of them instead of being rejected.
constexpr std::array<std::pair<MenuKind, std::string_view>, 6> KIND_NAMES{{
    {MenuKind::Menu, "Menu"},
    {MenuKind::Submenu, "Submenu"},
    {MenuKind::Item, "MenuItem"},
    {MenuKind::Check, "CheckMenuItem"},
    {MenuKind::Icon, "IconMenuItem"},
    {MenuKind::Predefined, "PredefinedMenuItem"},
}};

constexpr std::array<std::pair<PredefinedItem, std::string_view>, 18> PREDEFINED_NAMES{{
    {PredefinedItem::Separator, "Separator"},   {PredefinedItem::Copy, "Copy"},
    {PredefinedItem::Cut, "Cut"},               {PredefinedItem::Paste, "Paste"},
    {PredefinedItem::SelectAll, "SelectAll"},   {PredefinedItem::Undo, "Undo"},
    {PredefinedItem::Redo, "Redo"},             {PredefinedItem::Minimize, "Minimize"},
    {PredefinedItem::Maximize, "Maximize"},     {PredefinedItem::Fullscreen, "Fullscreen"},
    {PredefinedItem::Hide, "Hide"},             {PredefinedItem::HideOthers, "HideOthers"},
    {PredefinedItem::ShowAll, "ShowAll"},       {PredefinedItem::CloseWindow, "CloseWindow"},
    {PredefinedItem::Quit, "Quit"},             {PredefinedItem::About, "About"},
    {PredefinedItem::Services, "Services"},     {PredefinedItem::BringAllToFront, "BringAllToFront"},
}};

std::string lower(std::string_view text) {
    std::string out(text);
    // `tolower` is undefined for negative values, so the character is taken as unsigned first.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Keys written as words, and the punctuation that stands for itself, by their canonical name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> NAMED_KEYS{{
    {"enter", "Enter"},         {"return", "Enter"},      {"space", "Space"},
    {"tab", "Tab"},             {"backspace", "Backspace"}, {"delete", "Delete"},
    {"del", "Delete"},          {"escape", "Escape"},     {"esc", "Escape"},
    {"insert", "Insert"},       {"home", "Home"},         {"end", "End"},
    {"pageup", "PageUp"},       {"pagedown", "PageDown"}, {"up", "Up"},
    {"down", "Down"},           {"left", "Left"},         {"right", "Right"},
    {"arrowup", "Up"},          {"arrowdown", "Down"},    {"arrowleft", "Left"},
    {"arrowright", "Right"},    {"plus", "Plus"},         {"minus", "Minus"},
    {"-", "Minus"},             {"=", "Equal"},           {"equal", "Equal"},
    {",", "Comma"},             {"comma", "Comma"},       {".", "Period"},
    {"period", "Period"},       {"/", "Slash"},           {"slash", "Slash"},
    {"\\", "Backslash"},        {"backslash", "Backslash"}, {";", "Semicolon"},
    {"'", "Quote"},             {"`", "Backquote"},       {"[", "BracketLeft"},
    {"]", "BracketRight"},
}};

// Gives the canonical name of a key, or nothing if it is unknown: "a" becomes "A", "esc" becomes
// "Escape" and "f5" becomes "F5". The aliases in `NAMED_KEYS` must be lowercase, because the word
// is lowercased before the lookup.
std::optional<std::string> key_named(std::string_view word) {
    if (word.size() == 1 && std::isalnum(static_cast<unsigned char>(word[0])))
        return std::string(1, char(std::toupper(static_cast<unsigned char>(word[0]))));
    auto name = lower(word);
    // A lone "f" has already been returned as the letter. The length limit leaves at most two
    // digits for `stoi`, so it cannot overflow. "f05" gives "F5", while "f0" and "f25" fail the
    // range test and are not in the table either.
    if (name.size() >= 2 && name[0] == 'f' && std::all_of(name.begin() + 1, name.end(), ::isdigit) &&
        name.size() <= 3) {
        int n = std::stoi(name.substr(1));
        if (n >= 1 && n <= 24) return fmt::format("F{}", n);
    }
    for (auto [alias, key] : NAMED_KEYS)
        if (alias == name) return std::string(key);
    return std::nullopt;
}

}  // namespace

std::string_view menu_kind_name(MenuKind kind) {
    for (auto [k, name] : KIND_NAMES)
        if (k == kind) return name;
    return "";
}

std::optional<MenuKind> menu_kind_named(std::string_view name) {
    for (auto [k, n] : KIND_NAMES)
        if (n == name) return k;
    return std::nullopt;
}

// An item without a table entry gives an empty name, not an error.
std::string_view predefined_name(PredefinedItem item) {
    for (auto [p, name] : PREDEFINED_NAMES)
        if (p == item) return name;
    return "";
}

std::optional<PredefinedItem> predefined_named(std::string_view name) {
    for (auto [p, n] : PREDEFINED_NAMES)
        if (n == name) return p;
    return std::nullopt;
}

bool macos_only(PredefinedItem item) {
    switch (item) {
        case PredefinedItem::Hide:
        case PredefinedItem::HideOthers:
        case PredefinedItem::ShowAll:
        case PredefinedItem::Services:
        case PredefinedItem::BringAllToFront: return true;
        default: return false;
    }
}

// Reads parts separated by "+": all but the last must be modifiers, and the last must be a key.
// "Ctrl+Shift+a" sets `control` and `shift` and gives the key "A"; a key alone is accepted too.
// Parsing stops at the first bad part, and the error quotes the whole text.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
    auto invalid = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid accelerator `{}`: {}", text, why));
    };
    Accelerator accelerator;
    std::size_t at = 0;
    for (;;) {
        // "Ctrl++" ends with the key "+" itself.
        auto plus = text.find('+', at);
        // In "Ctrl++" the second pass starts at index 5, finds the "+" there and sees that it ends
        // the text, so it is read as the key. "Ctrl+" leaves nothing after its separator and
        // "Ctrl+++" has a gap between two of them, so both fail as an empty part.
        if (plus == at && plus + 1 == text.size()) plus = std::string_view::npos;
        auto word = text.substr(at, plus == std::string_view::npos ? std::string_view::npos : plus - at);
        const bool last = plus == std::string_view::npos;
        if (word.empty()) return invalid("an empty part");
        auto name = lower(word);
        bool* modifier = nullptr;
        // "CmdOrCtrl" and its variants mean `control` here, while plain "cmd" means `super`.
        if (name == "shift") modifier = &accelerator.shift;
        else if (name == "ctrl" || name == "control" || name == "cmdorctrl" || name == "commandorcontrol" ||
                 name == "cmdorcontrol" || name == "commandorctrl")
            modifier = &accelerator.control;
        else if (name == "alt" || name == "option") modifier = &accelerator.alt;
        else if (name == "super" || name == "cmd" || name == "command" || name == "meta") modifier = &accelerator.super;
        if (modifier && !last) {
            // The test is on the flag and not on the spelling, so "Ctrl+Control+A" is refused as
            // well.
            if (*modifier) return invalid(fmt::format("`{}` is given twice", word));
            *modifier = true;
        } else if (!last) {
            return invalid(fmt::format("`{}` is not a modifier", word));
        } else {
            auto key = word == "+" ? std::optional<std::string>("Plus") : key_named(word);
            // A modifier in last place, as in "Ctrl+Shift", is no key name, and the message says
            // that the key is missing.
            if (!key) return invalid(modifier ? "it has no key" : fmt::format("unknown key `{}`", word));
            accelerator.key = *key;
            return accelerator;
        }
        at = plus + 1;
    }
}

// Compares addresses, not ids, and counts a node as containing itself. The recursion ends only if
// the tree has no cycle.
bool MenuNode::contains(const MenuNode& other) const {
    if (this == &other) return true;
    return std::any_of(items.begin(), items.end(), [&](const auto& item) { return item->contains(other); });
}

// Looks at the direct children before going deeper, and does not test the node it is called on.
// Below that level it finishes one child's subtree before the next, so with duplicate ids a deep
// match under the first child beats a shallower one under the second.
std::shared_ptr<MenuNode> MenuNode::find(std::string_view wanted) const {
    for (const auto& item : items)
        if (item->id == wanted) return item;
    for (const auto& item : items)
        if (auto found = item->find(wanted)) return found;
    return nullptr;
}

namespace {
std::unexpected<std::string> no_menus() { return std::unexpected(std::string("no menus in this backend")); }
}  // namespace

// Setting or opening a menu fails with a message by default, while the getters return null and
// `menu_changed` does nothing.
std::expected<void, std::string> AppBackend::set_window_menu(const std::string&, std::shared_ptr<MenuNode>) {
    return no_menus();
}
std::expected<void, std::string> AppBackend::set_app_menu(std::shared_ptr<MenuNode>) { return no_menus(); }
std::shared_ptr<MenuNode> AppBackend::window_menu(const std::string&) { return nullptr; }
std::shared_ptr<MenuNode> AppBackend::app_menu() { return nullptr; }
void AppBackend::menu_changed(const std::shared_ptr<MenuNode>&) {}
std::expected<void, std::string> AppBackend::popup_menu(const std::shared_ptr<MenuNode>&, const std::string&,
                                                        std::optional<std::pair<double, double>>) {
    return no_menus();
}

// The program hears of the choice first, for any item. An item with an action is then also
// reported to the web view named in that action.
void announce_menu_choice(const AppHandle& app, const MenuNode& item) {
    app.deliver_menu_event(item.id);
    if (!item.action) return;
    nlohmann::json payload{{"id", item.id}, {"handler", item.action->handler}};
    // Present for check items only, with the state the item has at the time of this call.
    if (item.kind == MenuKind::Check) payload["checked"] = item.checked;
    // The page that made the entry may have gone; nobody else hears its action.
    if (auto webview = app.get_window(item.action->webview))
        (void)webview->eval(event_delivery_script(MENU_ACTION_EVENT, payload));
}

}  // namespace vemlar::desktop
