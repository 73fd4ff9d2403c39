#include "settings/settings.hpp"

#include <atomic>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <unistd.h>

#include "system/files.hpp"
#include "system/os_error.hpp"
#include "text/utf8.hpp"

namespace vemlar::settings {
namespace {

// Changes are serialised inside the process so that two writers cannot lose
// each other's member; the rename keeps readers from ever seeing half a file.
std::mutex& writer_lock() {
    static std::mutex lock;
    return lock;
}

// Writes `text` to a fresh sibling of `file`, then renames it over `file`.
std::expected<void, std::string> replace_file(const std::filesystem::path& file, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    auto temp = file;
    temp += fmt::format(".{}.{}.tmp", ::getpid(), counter++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(system::last_os_error());
    auto written = system::write_all(fd, text);
    if (written && ::fsync(fd) != 0) written = std::unexpected(system::last_os_error());
    if (::close(fd) != 0 && written) written = std::unexpected(system::last_os_error());
    if (written && ::rename(temp.c_str(), file.c_str()) != 0) written = std::unexpected(system::last_os_error());
    if (!written) ::unlink(temp.c_str());
    return written;
}

}  // namespace

std::string to_pretty_json(const nlohmann::json& value) { return value.dump(2); }

std::filesystem::path settings_path(const desktop::AppHandle& app) {
    auto dir = app.app_data_dir();
    if (!dir) throw NoAppDataDir();
    return *dir / "settings.json";
}

nlohmann::json load_settings_file(const std::filesystem::path& file) {
    auto read = system::read_whole_file(file);
    if (!read) return nlohmann::json::object();
    const std::string& text = *read;
    // The JSON reader would skip a byte-order mark, and it takes a NUL byte for
    // the end of the text; JSON allows neither, so such a file is not a document.
    if (!text::is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string::npos)
        return nlohmann::json::object();
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return nlohmann::json::object();
    return value;
}

bool staging_mode_on(const nlohmann::json& settings) {
    auto member = settings.find("staging_mode");
    return member != settings.end() && member->is_boolean() && member->get<bool>();
}

nlohmann::json load_settings(const desktop::AppHandle& app) { return load_settings_file(settings_path(app)); }

std::expected<void, std::string> set_setting_in_file(const std::filesystem::path& file, std::string_view key,
                                                     nlohmann::json value) {
    std::lock_guard guard(writer_lock());
    auto document = load_settings_file(file);
    if (!document.is_object()) document = nlohmann::json::object();
    document[std::string(key)] = std::move(value);

    if (auto folder = system::make_folders(file.parent_path()); !folder) return folder;
    return replace_file(file, to_pretty_json(document));
}

std::expected<void, std::string> set_setting(const desktop::AppHandle& app, std::string_view key,
                                             nlohmann::json value) {
    return set_setting_in_file(settings_path(app), key, std::move(value));
}

}  // namespace vemlar::settings
