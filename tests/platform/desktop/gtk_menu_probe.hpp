#pragma once
// Reading a window's GTK menu bar in tests, as a user would see it: the
// entries' texts, state and shortcuts, and choosing one.
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace vemlar::test_support {

inline std::vector<GtkWidget*> gtk_children(GtkWidget* container) {
    std::vector<GtkWidget*> out;
    if (!GTK_IS_CONTAINER(container)) return out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
}

// The toplevel window whose title is `title`.
inline GtkWindow* gtk_window_with_title(std::string_view title) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && title == t) found = GTK_WINDOW(l->data);
    }
    g_list_free(all);
    return found;
}

inline GtkWidget* find_widget(GtkWidget* root, GType type) {
    if (!root) return nullptr;
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
    for (GtkWidget* child : gtk_children(root))
        if (GtkWidget* found = find_widget(child, type)) return found;
    return nullptr;
}

inline GtkWidget* menu_bar_of(GtkWindow* window) { return find_widget(GTK_WIDGET(window), GTK_TYPE_MENU_BAR); }

// The text the entry shows (its label, mnemonic marks left out).
inline std::string entry_text(GtkWidget* item) {
    GtkWidget* label = find_widget(item, GTK_TYPE_LABEL);
    return label ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

// One entry as the user sees it: {"text", "enabled", "checked" (check entries),
// "shortcut" (when shown), "separator", "icon", "items" (a submenu's)}.
inline nlohmann::json describe_entry(GtkWidget* item) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return {{"separator", true}};
    nlohmann::json out{{"text", entry_text(item)}, {"enabled", bool(gtk_widget_get_sensitive(item))}};
    if (GTK_IS_CHECK_MENU_ITEM(item)) out["checked"] = bool(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
    // A shortcut the window answers to, else one the entry only shows.
    guint key = 0;
    GdkModifierType mods{};
    GList* closures = gtk_widget_list_accel_closures(item);
    for (GList* l = closures; l && !key; l = l->next) {
        auto* closure = static_cast<GClosure*>(l->data);
        GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
        auto same = +[](GtkAccelKey*, GClosure* c, gpointer wanted) -> gboolean { return c == wanted; };
        if (GtkAccelKey* found = group ? gtk_accel_group_find(group, same, closure) : nullptr) {
            key = found->accel_key;
            mods = found->accel_mods;
        }
    }
    g_list_free(closures);
    if (GtkWidget* label = key ? nullptr : find_widget(item, GTK_TYPE_ACCEL_LABEL))
        gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
    if (key) {
        char* name = gtk_accelerator_name(key, mods);
        out["shortcut"] = name;
        g_free(name);
    }
    if (find_widget(item, GTK_TYPE_IMAGE)) out["icon"] = true;
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
        out["items"] = nlohmann::json::array();
        for (GtkWidget* child : gtk_children(submenu)) out["items"].push_back(describe_entry(child));
    }
    return out;
}

inline nlohmann::json describe_menu_bar(GtkWindow* window) {
    GtkWidget* bar = menu_bar_of(window);
    if (!bar) return nullptr;
    nlohmann::json out = nlohmann::json::array();
    for (GtkWidget* item : gtk_children(bar)) out.push_back(describe_entry(item));
    return out;
}

// The entry reached by following `texts` from the menu bar (or from `shell`).
inline GtkWidget* menu_entry(GtkWidget* shell, const std::vector<std::string>& texts, std::size_t at = 0) {
    if (!shell || at == texts.size()) return nullptr;
    for (GtkWidget* item : gtk_children(shell)) {
        if (GTK_IS_SEPARATOR_MENU_ITEM(item) || entry_text(item) != texts[at]) continue;
        if (at + 1 == texts.size()) return item;
        return menu_entry(gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)), texts, at + 1);
    }
    return nullptr;
}

}  // namespace vemlar::test_support
