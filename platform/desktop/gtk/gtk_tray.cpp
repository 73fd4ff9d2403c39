/*
 * Keeps one app indicator per tray id and brings it in line with a given state. An update first
 * settles the icon file, because the indicator is handed a path, then creates or updates the
 * indicator, gives it a newly built menu and sets its texts and status. Each entry owns its
 * indicator, menu and icon file, so erasing it from the map takes all three away. One counter
 * numbers both the icon files and the indicator ids.
 */
#include "desktop/gtk/gtk_tray.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>

#include "desktop/image/image.hpp"

namespace vemlar::desktop {

struct GtkTrays::Entry {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;  // owned; status notifier items need one, so it may be empty
    std::shared_ptr<const Image> icon;  // the image the icon file shows
    std::filesystem::path file;
    std::optional<std::filesystem::path> dir;

    // Destroying takes the menu apart even if something else still references it; the unref then
    // gives back the reference that apply took.
    void drop_menu() {
        if (!menu) return;
        gtk_widget_destroy(menu);
        g_object_unref(menu);
        menu = nullptr;
    }

    ~Entry() {
        // Null when the entry is erased because its first icon could not be written.
        if (indicator) {
            app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator);
        }
        drop_menu();
        std::error_code ignored;
        if (!file.empty()) std::filesystem::remove(file, ignored);
    }
};

GtkTrays::GtkTrays(std::string identifier, const WindowIcon& default_icon, TrayMenuBuilder build_menu)
    : identifier_(std::move(identifier)), build_menu_(std::move(build_menu)) {
    auto icon = image_from_rgba({default_icon.rgba.begin(), default_icon.rgba.end()}, default_icon.width,
                                default_icon.height);
    // If the conversion fails this stays null, and a tray without an icon of its own gets an empty
    // path.
    if (icon) default_icon_ = std::make_shared<const Image>(std::move(*icon));
}

GtkTrays::~GtkTrays() {
    // Entries delete their own files first; the folder then goes with whatever is left in it.
    trays_.clear();
    std::error_code ignored;
    if (!private_dir_.empty()) std::filesystem::remove_all(private_dir_, ignored);
}

// Status notifier items take icons by file: a new image gets a new file name,
// since hosts cache icons by name.
std::expected<std::filesystem::path, std::string> GtkTrays::icon_file(Entry& entry, const TrayState& state) {
    auto image = state.icon ? state.icon : default_icon_;
    if (!image) return std::filesystem::path();
    // Images are compared by pointer, not by pixels, so an equal picture in a new object is
    // written again. A changed temp_dir also forces a new file.
    if (image == entry.icon && state.temp_dir == entry.dir && !entry.file.empty()) return entry.file;
    std::filesystem::path dir;
    if (state.temp_dir) {
        std::error_code ec;
        std::filesystem::create_directories(*state.temp_dir, ec);
        if (ec) return std::unexpected(fmt::format("failed to create `{}`: {}", state.temp_dir->string(), ec.message()));
        dir = *state.temp_dir;
    } else {
        if (private_dir_.empty()) {
            GError* error = nullptr;
            gchar* made = g_dir_make_tmp("vemlar-tray-XXXXXX", &error);
            if (!made) {
                std::string why = error ? error->message : "unknown error";
                if (error) g_error_free(error);
                return std::unexpected(fmt::format("failed to create a folder for tray icons: {}", why));
            }
            private_dir_ = made;
            g_free(made);
        }
        dir = private_dir_;
    }
    // With the counter at 0, a first tray with an icon gets file number 1 and then indicator
    // number 2.
    auto file = dir / fmt::format("tray-icon-{}-{}.png", getpid(), ++next_);
    if (auto saved = save_png(*image, file); !saved) return std::unexpected(saved.error());
    std::error_code ignored;
    // Reached only after a successful save: on failure the entry keeps its old file, icon and
    // folder, which still match each other.
    if (!entry.file.empty()) std::filesystem::remove(entry.file, ignored);
    entry.file = file;
    entry.icon = image;
    entry.dir = state.temp_dir;
    return file;
}

std::expected<void, std::string> GtkTrays::apply(const std::string& id, const TrayState& state) {
    auto& slot = trays_[id];
    bool fresh = !slot;
    if (fresh) slot = std::make_unique<Entry>();
    Entry& entry = *slot;
    // Done before the indicator is touched, so a failure leaves an existing tray as it was. A
    // fresh slot is erased again, or the next call would take it for a tray that already has an
    // indicator.
    auto file = icon_file(entry, state);
    if (!file) {
        if (fresh) trays_.erase(id);
        return std::unexpected(file.error());
    }
    if (fresh) {
        // The item's id is the application's, never the page's text.
        auto item = fmt::format("{}-tray-{}", identifier_, ++next_);
        entry.indicator = app_indicator_new(item.c_str(), file->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    } else {
        app_indicator_set_icon_full(entry.indicator, file->c_str(), state.tooltip ? state.tooltip->c_str() : "");
    }
    // Rebuilt on every change, so the tray shows the menu as it is now.
    GtkMenu* menu = state.menu && build_menu_ ? build_menu_(state.menu) : nullptr;
    GtkWidget* shown = menu ? GTK_WIDGET(menu) : gtk_menu_new();
    // Sinks a floating reference or adds one; either way the entry holds one that drop_menu can
    // release.
    g_object_ref_sink(shown);
    app_indicator_set_menu(entry.indicator, GTK_MENU(shown));
    // The old menu goes only after the indicator has the new one, so it is never left with a
    // destroyed menu.
    entry.drop_menu();
    entry.menu = shown;
    app_indicator_set_title(entry.indicator, state.tooltip ? state.tooltip->c_str() : nullptr);
    app_indicator_set_label(entry.indicator, state.title ? state.title->c_str() : "", "");
    app_indicator_set_status(entry.indicator, state.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
}

void GtkTrays::remove(const std::string& id) { trays_.erase(id); }

}  // namespace vemlar::desktop
