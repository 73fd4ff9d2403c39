#pragma once
// The desktop's own handlers for addresses and files: the user's default
// program for a link, and the file manager for a file. Everything the opener
// opens goes through here, so tests can put a recording opener in its place.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace vemlar::desktop::opener {

class SystemOpener {
public:
    virtual ~SystemOpener() = default;
    // Hands `url` to its default handler and returns once that has started.
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
    // Shows `path` selected in the file manager; may block for a few seconds.
    virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
};

// The freedesktop handlers: `xdg-open` for links; for files the file manager's
// D-Bus interface (org.freedesktop.FileManager1 ShowItems, through `gdbus`),
// else `xdg-open` of the folder that holds the file.
std::shared_ptr<SystemOpener> freedesktop_opener();

// The opener the plugin uses: the freedesktop one unless another was put in
// its place. Any thread.
std::shared_ptr<SystemOpener> system_opener();
void use_system_opener(std::shared_ptr<SystemOpener> opener);

// "file://" and the path, everything but unreserved characters and "/"
// percent-escaped, so the URI needs no quoting anywhere it is passed on.
std::string file_uri(const std::filesystem::path& path);

}  // namespace vemlar::desktop::opener
