/*
 * Opens links and shows files by running the desktop's command-line tools, and holds the opener
 * the plugin uses. system_opener and use_system_opener read and replace one shared pointer under
 * opener_lock. Both reveal routes pass the path through file_uri.
 */
#include "desktop/plugins/opener/system_opener.hpp"

#include <mutex>

#include <fmt/format.h>

#include "process/command.hpp"

namespace vemlar::desktop::opener {

namespace {

class FreedesktopOpener : public SystemOpener {
public:
    std::expected<void, std::string> open_url(const std::string& url) override {
        // Arguments apart, never a shell line; the scope guarantees no
        // address starts with "-".
        auto started = process::spawn_detached({"xdg-open", {url}});
        if (!started) return std::unexpected(fmt::format("failed to open {}: {}", url, started.error()));
        return {};
    }

    std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
        // The variant text "['file:///...']" needs no escaping: the URI holds
        // no quote or backslash.
        auto shown = process::run_captured({"gdbus",
                                            {"call", "--session", "--timeout", "5", "--dest",
                                             "org.freedesktop.FileManager1", "--object-path",
                                             "/org/freedesktop/FileManager1", "--method",
                                             "org.freedesktop.FileManager1.ShowItems",
                                             fmt::format("['{}']", file_uri(path)), ""}});
        // Both are needed: the tool ran, and it exited with success.
        if (shown && shown->success()) return {};
        // No file manager on the bus: the folder opens, without the selection.
        auto folder = path.has_parent_path() ? path.parent_path() : path;
        auto started = process::spawn_detached({"xdg-open", {file_uri(folder)}});
        if (!started) return std::unexpected(fmt::format("failed to reveal {}: {}", path.string(), started.error()));
        return {};
    }
};

std::mutex opener_lock;
// Returns a reference so the pointer can be replaced; hold opener_lock while using it.
std::shared_ptr<SystemOpener>& current_opener() {
    static std::shared_ptr<SystemOpener> opener = freedesktop_opener();
    return opener;
}

}  // namespace

std::shared_ptr<SystemOpener> freedesktop_opener() { return std::make_shared<FreedesktopOpener>(); }

std::shared_ptr<SystemOpener> system_opener() {
    std::lock_guard g(opener_lock);
    // The copy is made under the lock, so the caller's opener stays alive if another is put in its
    // place during a call.
    return current_opener();
}

void use_system_opener(std::shared_ptr<SystemOpener> opener) {
    std::lock_guard g(opener_lock);
    current_opener() = std::move(opener);
}

std::string file_uri(const std::filesystem::path& path) {
    std::string uri = "file://";
    for (unsigned char c : path.string()) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/')
            uri += static_cast<char>(c);
        else
            uri += fmt::format("%{:02X}", c);
    }
    return uri;
}

}  // namespace vemlar::desktop::opener
