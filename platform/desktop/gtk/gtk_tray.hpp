#pragma once
// Tray icons as status notifier items (libayatana-appindicator). Where no
// tray host runs (no StatusNotifierWatcher on the session bus, or no session
// bus at all), the library falls back to an XEmbed status icon that nothing
// shows: every call still succeeds and nothing appears.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "desktop/builder.hpp"
#include "desktop/tray.hpp"

namespace vemlar::desktop {

class Image;
class Resource;

// Builds the GTK menu a tray icon shows for a menu resource; null when the
// resource is no menu this backend can show.
using TrayMenuBuilder = std::function<GtkMenu*(const std::shared_ptr<Resource>& menu)>;

// The application's tray icons by id; UI thread only.
class GtkTrays {
public:
    GtkTrays(std::string identifier, const WindowIcon& default_icon, TrayMenuBuilder build_menu = {});
    ~GtkTrays();
    GtkTrays(const GtkTrays&) = delete;
    GtkTrays& operator=(const GtkTrays&) = delete;

    std::expected<void, std::string> apply(const std::string& id, const TrayState& state);
    void remove(const std::string& id);

private:
    struct Entry;
    std::expected<std::filesystem::path, std::string> icon_file(Entry& entry, const TrayState& state);

    std::string identifier_;
    TrayMenuBuilder build_menu_;
    std::shared_ptr<const Image> default_icon_;
    std::map<std::string, std::unique_ptr<Entry>> trays_;
    std::filesystem::path private_dir_;  // made on first use, removed with the trays
    unsigned next_ = 0;
};

}  // namespace vemlar::desktop
