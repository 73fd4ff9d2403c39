#pragma once
// The page's menus as GTK shows them: a menu bar above a window's web view,
// and context menus over it. Widgets are built from the menu tree and rebuilt
// where it changes; each entry widget keeps its node alive. UI thread only.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/menu.hpp"

namespace vemlar::desktop {

class GtkMenus {
public:
    struct Hooks {
        // The user chose one of the page's own entries (a check item has flipped).
        std::function<void(const std::shared_ptr<MenuNode>& item)> chosen;
        // The predefined Quit entry.
        std::function<void()> quit;
    };
    explicit GtkMenus(Hooks hooks) : hooks_(std::move(hooks)) {}
    GtkMenus(const GtkMenus&) = delete;
    GtkMenus& operator=(const GtkMenus&) = delete;

    // A new window shows the application menu, if there is one.
    void window_created(const std::string& label, GtkWindow* window, WebKitWebView* view);
    void window_destroyed(const std::string& label);

    std::expected<void, std::string> set_window_menu(const std::string& label, std::shared_ptr<MenuNode> menu);
    void set_app_menu(std::shared_ptr<MenuNode> menu);
    std::shared_ptr<MenuNode> window_menu(const std::string& label) const;
    std::shared_ptr<MenuNode> app_menu() const { return app_menu_; }
    void changed(const MenuNode& node);
    std::expected<void, std::string> popup(const std::shared_ptr<MenuNode>& menu, const std::string& label,
                                           std::optional<std::pair<double, double>> at);
    // The GTK menu a tray icon shows for `menu`; null when it is no menu or submenu.
    GtkMenu* tray_menu(const std::shared_ptr<Resource>& menu);

    // Signal handler of every entry widget.
    void activated(GtkWidget* widget, const std::shared_ptr<MenuNode>& node);
    void popup_gone(GtkWidget* menu);

private:
    struct Shown {
        GtkWindow* window = nullptr;
        WebKitWebView* view = nullptr;
        GtkWidget* box = nullptr;  // holds bar and view once the window has had a menu
        GtkWidget* bar = nullptr;
        GtkAccelGroup* accels = nullptr;
        std::shared_ptr<MenuNode> menu;
    };

    GtkWidget* build_entry(const std::shared_ptr<MenuNode>& node, GtkAccelGroup* accels);
    void fill(GtkWidget* shell, const MenuNode& holder, GtkAccelGroup* accels);
    void refresh(GtkWidget* shell, const MenuNode& node, GtkAccelGroup* accels);
    void place_bar(Shown& shown);
    void perform(PredefinedItem item, GtkWidget* widget, const MenuNode& node);
    Shown* shown_holding(GtkWidget* widget);

    Hooks hooks_;
    std::map<std::string, Shown> windows_;
    std::vector<GtkWidget*> popups_;
    std::shared_ptr<MenuNode> app_menu_;
    GtkWidget* activating_ = nullptr;  // the entry whose own state is already right
};

}  // namespace vemlar::desktop
