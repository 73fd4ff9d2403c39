/*
 * Turns trees of menu nodes into GTK widgets for window menu bars, context menus and tray menus,
 * and acts on the entries chosen. One node may be shown in several places at once, so a changed
 * node is found by its address in the live bars and popups and its widgets are built anew there.
 * Widgets carry their nodes as object data, through which a signal handler gets back to the node.
 * Choosing an entry runs a built-in action, mostly on the window it belongs to, or goes to a hook.
 */
#include "desktop/gtk/gtk_menu.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "desktop/app_core.hpp"

namespace vemlar::desktop {

namespace {

// Keys for data hung on widgets: ENTRY_KEY on an item gives its Entry, HOLDER_KEY on a menu or bar
// the node whose items it shows, LABEL_KEY on an item its text label.
constexpr const char* ENTRY_KEY = "vemlar-menu-entry";
constexpr const char* HOLDER_KEY = "vemlar-menu-holder";
constexpr const char* LABEL_KEY = "vemlar-menu-label";

struct Entry {
    GtkMenus* menus;
    // Shared, so the node lives at least as long as the widget that shows it.
    std::shared_ptr<MenuNode> node;
};

Entry* entry_of(GtkWidget* widget) { return static_cast<Entry*>(g_object_get_data(G_OBJECT(widget), ENTRY_KEY)); }

// "&File" underlines the F, "&&" is a plain "&"; GTK's own "_" is literal.
std::string mnemonic_text(std::string_view text) {
    // For example "Save_As && &Quit" becomes "Save__As & _Quit". A lone "&" at the end is dropped,
    // as there is no letter after it to underline.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') out += "__";
        else if (text[i] != '&') out += text[i];
        else if (i + 1 < text.size() && text[i + 1] == '&') out += '&', ++i;
        else if (i + 1 < text.size()) out += '_';
    }
    return out;
}

// Key names on the left, GDK's names for them on the right; a few are the same. A key not listed,
// such as "F5", is looked up as it stands.
constexpr std::array<std::pair<std::string_view, const char*>, 22> KEYSYMS{{
    {"Enter", "Return"},        {"Space", "space"},          {"Backspace", "BackSpace"}, {"PageUp", "Page_Up"},
    {"PageDown", "Page_Down"},  {"Plus", "plus"},            {"Minus", "minus"},         {"Equal", "equal"},
    {"Comma", "comma"},         {"Period", "period"},        {"Slash", "slash"},         {"Backslash", "backslash"},
    {"Semicolon", "semicolon"}, {"Quote", "apostrophe"},     {"Backquote", "grave"},     {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"}, {"Tab", "Tab"},        {"Delete", "Delete"},       {"Escape", "Escape"},
    {"Insert", "Insert"},       {"Home", "Home"},
}};

std::pair<guint, GdkModifierType> gtk_accelerator(const Accelerator& a) {
    std::string name = a.key;
    // A single letter is looked up in lower case, since Shift is carried by the modifier mask:
    // Control with "S" gives the keysym `s` and GDK_CONTROL_MASK.
    if (name.size() == 1) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
    for (auto [key, keysym] : KEYSYMS)
        if (key == a.key) name = keysym;
    int mods = (a.control ? GDK_CONTROL_MASK : 0) | (a.shift ? GDK_SHIFT_MASK : 0) | (a.alt ? GDK_MOD1_MASK : 0) |
               (a.super ? GDK_SUPER_MASK : 0);
    return {gdk_keyval_from_name(name.c_str()), GdkModifierType(mods)};
}

GtkWidget* icon_image(const MenuIcon& icon) {
    if (!icon.name.empty()) return gtk_image_new_from_icon_name(icon.name.c_str(), GTK_ICON_SIZE_MENU);
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixels = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                  int(icon.height), int(icon.width) * 4);
    g_bytes_unref(bytes);
    // Stays in force if GTK has no size for menu icons. With 16, a 32 by 32 icon is scaled down to
    // 16 by 16 while a 12 by 12 one is left as it is.
    int size = 16;
    gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &size, nullptr);
    if (int(icon.width) > size || int(icon.height) > size) {
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixels, size, size, GDK_INTERP_BILINEAR);
        g_object_unref(pixels);
        pixels = scaled;
    }
    GtkWidget* image = gtk_image_new_from_pixbuf(pixels);
    g_object_unref(pixels);
    return image;
}

// The entry's own label, wherever the entry keeps it.
GtkWidget* make_item(const MenuNode& node) {
    if (node.kind == MenuKind::Predefined && node.predefined == PredefinedItem::Separator)
        return gtk_separator_menu_item_new();
    GtkWidget* item = node.kind == MenuKind::Check ? gtk_check_menu_item_new() : gtk_menu_item_new();
    GtkWidget* label = gtk_accel_label_new(mnemonic_text(node.text).c_str());
    gtk_label_set_use_underline(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
    if (node.kind == MenuKind::Icon && node.icon) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_container_add(GTK_CONTAINER(box), icon_image(*node.icon));
        gtk_box_pack_end(GTK_BOX(box), label, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(item), box);
    } else {
        gtk_container_add(GTK_CONTAINER(item), label);
    }
    // build_entry() needs the label to draw a shortcut, and in an icon entry it sits inside the
    // box. The pointer is borrowed: the item owns the label through its child widgets.
    g_object_set_data(G_OBJECT(item), LABEL_KEY, label);
    return item;
}

// Returns a list of its own, so callers may destroy or insert children while they walk it.
std::vector<GtkWidget*> children_of(GtkWidget* shell) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
}

}  // namespace

GtkWidget* GtkMenus::build_entry(const std::shared_ptr<MenuNode>& node, GtkAccelGroup* accels) {
    GtkWidget* item = make_item(*node);
    // Set before "activate" is connected below: changing the state emits that signal, and building
    // an entry would otherwise count as choosing it.
    if (node->kind == MenuKind::Check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
    gtk_widget_set_sensitive(item, node->enabled);
    if (node->accelerator) {
        auto [key, mods] = gtk_accelerator(*node->accelerator);
        // A predefined entry only shows the shortcut that the web view answers to itself;
        // a context menu has no window to take shortcuts from.
        if (accels && node->kind != MenuKind::Predefined)
            gtk_widget_add_accelerator(item, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
        else if (auto* label = g_object_get_data(G_OBJECT(item), LABEL_KEY))
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    }
    if (node->kind == MenuKind::Submenu) {
        GtkWidget* submenu = gtk_menu_new();
        if (accels) gtk_menu_set_accel_group(GTK_MENU(submenu), accels);
        fill(submenu, *node, accels);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    }
    g_object_set_data_full(G_OBJECT(item), ENTRY_KEY, new Entry{this, node},
                           [](gpointer data) { delete static_cast<Entry*>(data); });
    if (node->kind != MenuKind::Submenu)
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                             // Taken from the widget: the handler outlives no entry.
                             if (auto* entry = entry_of(widget)) entry->menus->activated(widget, entry->node);
                         }),
                         nullptr);
    gtk_widget_show_all(item);
    return item;
}

void GtkMenus::fill(GtkWidget* shell, const MenuNode& holder, GtkAccelGroup* accels) {
    // Kept for comparing addresses in refresh(). The holder has to live as long as it is compared,
    // which the parent item's Entry, the popup's root or the `menu` in Shown sees to.
    g_object_set_data(G_OBJECT(shell), HOLDER_KEY, const_cast<MenuNode*>(&holder));
    for (const auto& item : holder.items) {
        // Skipped entries make widget positions differ from indexes in `items`, which is why
        // refresh() counts widgets.
        if (item->kind == MenuKind::Predefined && macos_only(item->predefined)) continue;
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), build_entry(item, accels));
    }
}

// Rebuilds, inside `shell`, every widget that shows `node`.
void GtkMenus::refresh(GtkWidget* shell, const MenuNode& node, GtkAccelGroup* accels) {
    // The node is the one this shell was filled from, so its list of items may have changed: all
    // of them are rebuilt.
    if (g_object_get_data(G_OBJECT(shell), HOLDER_KEY) == &node) {
        for (GtkWidget* child : children_of(shell)) gtk_widget_destroy(child);
        fill(shell, node, accels);
        return;
    }
    // Otherwise the node may be one of the entries. With A, B and C shown and B changed, B's
    // widget goes and its new one is inserted at position 1. The entry now being activated is
    // passed over: it shows the new state already, and its signal is still running.
    int position = 0;
    for (GtkWidget* child : children_of(shell)) {
        Entry* entry = entry_of(child);
        if (entry && entry->node.get() == &node && child != activating_) {
            // Destroying the child deletes its Entry, so a share of the node is taken first.
            auto kept = entry->node;
            gtk_widget_destroy(child);
            gtk_menu_shell_insert(GTK_MENU_SHELL(shell), build_entry(kept, accels), position);
        } else if (GtkWidget* submenu =
                       GTK_IS_MENU_ITEM(child) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(child)) : nullptr) {
            refresh(submenu, node, accels);
        }
        ++position;
    }
}

void GtkMenus::changed(const MenuNode& node) {
    for (auto& [label, shown] : windows_)
        if (shown.bar) refresh(shown.bar, node, shown.accels);
    // Popups are built without an accelerator group, and so are their new entries. The copy allows
    // popup_gone() to change popups_ during the walk.
    for (GtkWidget* menu : std::vector<GtkWidget*>(popups_)) refresh(menu, node, nullptr);
}

// Rebuilds the bar from `menu`; a null menu leaves the window without one, while the box around
// the view stays for a later bar.
void GtkMenus::place_bar(Shown& shown) {
    if (shown.bar) gtk_widget_destroy(shown.bar);
    shown.bar = nullptr;
    if (!shown.menu) return;
    GtkWidget* view = GTK_WIDGET(shown.view);
    if (!shown.box) {
        // The window held the web view alone until now.
        const bool focused = gtk_widget_has_focus(view);
        // The container drops its reference on removal, which could be the last one; this one
        // carries the view over to the box.
        g_object_ref(view);
        gtk_container_remove(GTK_CONTAINER(shown.window), view);
        shown.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_end(GTK_BOX(shown.box), view, TRUE, TRUE, 0);
        g_object_unref(view);
        gtk_container_add(GTK_CONTAINER(shown.window), shown.box);
        gtk_widget_show(shown.box);
        if (focused) gtk_widget_grab_focus(view);
    }
    if (!shown.accels) {
        shown.accels = gtk_accel_group_new();
        gtk_window_add_accel_group(shown.window, shown.accels);
    }
    shown.bar = gtk_menu_bar_new();
    fill(shown.bar, *shown.menu, shown.accels);
    gtk_box_pack_start(GTK_BOX(shown.box), shown.bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(shown.box), shown.bar, 0);
    gtk_widget_show(shown.bar);
}

void GtkMenus::window_created(const std::string& label, GtkWindow* window, WebKitWebView* view) {
    auto& shown = windows_[label];
    shown = Shown{window, view};
    if (app_menu_) {
        shown.menu = app_menu_;
        place_bar(shown);
    }
}

void GtkMenus::window_destroyed(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Gives up the reference from gtk_accel_group_new(). The bar needs no such step, as GTK
    // destroys it along with the window.
    if (it->second.accels) g_object_unref(it->second.accels);
    windows_.erase(it);
}

std::expected<void, std::string> GtkMenus::set_window_menu(const std::string& label, std::shared_ptr<MenuNode> menu) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(window_not_found(label));
    it->second.menu = std::move(menu);
    place_bar(it->second);
    return {};
}

void GtkMenus::set_app_menu(std::shared_ptr<MenuNode> menu) {
    // Remembered for windows still to come. The loop also replaces a menu that set_window_menu()
    // gave a single window before.
    app_menu_ = menu;
    for (auto& [label, shown] : windows_) {
        shown.menu = menu;
        place_bar(shown);
    }
}

std::shared_ptr<MenuNode> GtkMenus::window_menu(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.menu;
}

std::expected<void, std::string> GtkMenus::popup(const std::shared_ptr<MenuNode>& menu, const std::string& label,
                                                 std::optional<std::pair<double, double>> at) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(window_not_found(label));
    GtkWidget* view = GTK_WIDGET(it->second.view);
    if (!gtk_widget_get_mapped(view)) return std::unexpected(fmt::format("window `{}` is not shown", label));
    GtkWidget* popup = gtk_menu_new();
    fill(popup, *menu, nullptr);
    // The widget keeps the menu it shows alive, as an entry keeps its node.
    g_object_set_data_full(G_OBJECT(popup), "vemlar-menu-root", new std::shared_ptr<MenuNode>(menu),
                           [](gpointer data) { delete static_cast<std::shared_ptr<MenuNode>*>(data); });
    // The attachment is also how shown_holding() gets from a context menu back to its window.
    gtk_menu_attach_to_widget(GTK_MENU(popup), view, nullptr);
    popups_.push_back(popup);
    g_signal_connect(popup, "destroy",
                     G_CALLBACK(+[](GtkWidget* widget, GtkMenus* menus) { menus->popup_gone(widget); }), this);
    // Destroyed once closed, after the chosen entry (if any) has been activated.
    g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                         // The idle job holds a reference, so the pointer is still valid even if
                         // the widget has been destroyed in the meantime.
                         g_idle_add_full(
                             G_PRIORITY_DEFAULT_IDLE,
                             [](gpointer data) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(data));
                                 return G_SOURCE_REMOVE;
                             },
                             g_object_ref(widget), g_object_unref);
                     }),
                     nullptr);
    if (at) {
        // `at` counts from the view's corner, but the rectangle from the toplevel's. If the view
        // starts 30 pixels lower, (10, 20) becomes (10, 50).
        GtkWidget* toplevel = gtk_widget_get_toplevel(view);
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(view, toplevel, int(at->first), int(at->second), &x, &y);
        GdkRectangle rect{x, y, 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(popup), gtk_widget_get_window(toplevel), &rect, GDK_GRAVITY_NORTH_WEST,
                               GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
        gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
    }
    return {};
}

void GtkMenus::popup_gone(GtkWidget* menu) { std::erase(popups_, menu); }

GtkMenu* GtkMenus::tray_menu(const std::shared_ptr<Resource>& resource) {
    auto menu = std::dynamic_pointer_cast<MenuNode>(resource);
    if (!menu || !menu->holds_items()) return nullptr;
    GtkWidget* shown = gtk_menu_new();
    fill(shown, *menu, nullptr);
    g_object_set_data_full(G_OBJECT(shown), "vemlar-menu-root", new std::shared_ptr<MenuNode>(menu),
                           [](gpointer data) { delete static_cast<std::shared_ptr<MenuNode>*>(data); });
    // Followed like a context menu while the tray shows it.
    popups_.push_back(shown);
    // No "deactivate" handler follows, so unlike a context menu this one is not destroyed on
    // closing and can be opened again.
    g_signal_connect(shown, "destroy",
                     G_CALLBACK(+[](GtkWidget* widget, GtkMenus* menus) { menus->popup_gone(widget); }), this);
    return GTK_MENU(shown);
}

// The window an entry belongs to: up through submenus and context menus to the web view's window.
GtkMenus::Shown* GtkMenus::shown_holding(GtkWidget* widget) {
    // From an entry in a bar's submenu the climb goes to the bar item the submenu is attached to,
    // then to bar, box and window; a context menu leads to the web view first. A menu attached to
    // nothing ends it with null.
    while (widget) {
        GtkWidget* parent = gtk_widget_get_parent(widget);
        widget = parent && GTK_IS_MENU(parent) ? gtk_menu_get_attach_widget(GTK_MENU(parent)) : parent;
        for (auto& [label, shown] : windows_)
            if (widget == GTK_WIDGET(shown.window)) return &shown;
    }
    return nullptr;
}

void GtkMenus::activated(GtkWidget* widget, const std::shared_ptr<MenuNode>& node) {
    // Predefined entries are dealt with in perform() and do not reach the `chosen` hook.
    if (node->kind == MenuKind::Predefined) return perform(node->predefined, widget, *node);
    if (node->kind == MenuKind::Check) {
        // GTK has flipped the check before this handler runs, so the widget holds the new state.
        node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
        // Other places that show the same entry follow; this one already has.
        activating_ = widget;
        // The rebuilt entries get their state before their signal is connected, so this does not
        // come back here.
        changed(*node);
        activating_ = nullptr;
    }
    if (hooks_.chosen) hooks_.chosen(node);
}

void GtkMenus::perform(PredefinedItem item, GtkWidget* widget, const MenuNode& node) {
    // Handled first because it needs no window, so it works from a tray menu too.
    if (item == PredefinedItem::Quit) {
        if (hooks_.quit) hooks_.quit();
        return;
    }
    Shown* shown = shown_holding(widget);
    if (!shown) return;
    GtkWindow* window = shown->window;
    auto edit = [&](const char* command) { webkit_web_view_execute_editing_command(shown->view, command); };
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    switch (item) {
        case PredefinedItem::Copy: return edit(WEBKIT_EDITING_COMMAND_COPY);
        case PredefinedItem::Cut: return edit(WEBKIT_EDITING_COMMAND_CUT);
        case PredefinedItem::Paste: return edit(WEBKIT_EDITING_COMMAND_PASTE);
        case PredefinedItem::SelectAll: return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
        case PredefinedItem::Undo: return edit(WEBKIT_EDITING_COMMAND_UNDO);
        case PredefinedItem::Redo: return edit(WEBKIT_EDITING_COMMAND_REDO);
        case PredefinedItem::Minimize: return gtk_window_iconify(window);
        case PredefinedItem::Maximize:
            return gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
        case PredefinedItem::Fullscreen:
            return (state & GDK_WINDOW_STATE_FULLSCREEN) ? gtk_window_unfullscreen(window)
                                                         : gtk_window_fullscreen(window);
        case PredefinedItem::CloseWindow: return gtk_window_close(window);
        case PredefinedItem::About: {
            GtkWidget* about = gtk_about_dialog_new();
            GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about);
            gtk_about_dialog_set_program_name(dialog, node.about.name.c_str());
            if (!node.about.version.empty()) gtk_about_dialog_set_version(dialog, node.about.version.c_str());
            if (!node.about.comments.empty()) gtk_about_dialog_set_comments(dialog, node.about.comments.c_str());
            if (!node.about.copyright.empty()) gtk_about_dialog_set_copyright(dialog, node.about.copyright.c_str());
            if (!node.about.website.empty()) gtk_about_dialog_set_website(dialog, node.about.website.c_str());
            // Tied to the window: the dialog stays above it and goes away with it, or earlier at
            // any response.
            gtk_window_set_transient_for(GTK_WINDOW(about), window);
            gtk_window_set_destroy_with_parent(GTK_WINDOW(about), TRUE);
            g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
            gtk_widget_show(about);
            return;
        }
        default: return;  // the rest mean something on macOS only
    }
}

}  // namespace vemlar::desktop
