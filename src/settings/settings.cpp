#include "settings/settings.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <optional>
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

// The process that named a temporary sibling of `file` "<name>.<pid>.<n>.tmp";
// nothing for every other name.
std::optional<pid_t> temporary_owner(std::string_view sibling, std::string_view file_name) {
    if (!sibling.starts_with(file_name) || !sibling.substr(file_name.size()).starts_with(".") ||
        !sibling.ends_with(".tmp"))
        return std::nullopt;
    const std::string_view middle = sibling.substr(file_name.size() + 1, sibling.size() - file_name.size() - 5);
    const auto dot = middle.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == middle.size()) return std::nullopt;
    const auto all_digits = [](std::string_view text) {
        return text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const auto pid_text = middle.substr(0, dot), counter_text = middle.substr(dot + 1);
    if (!all_digits(pid_text) || !all_digits(counter_text)) return std::nullopt;
    pid_t pid = 0;
    const auto parsed = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (parsed.ec != std::errc() || parsed.ptr != pid_text.data() + pid_text.size()) return std::nullopt;
    return pid;
}

// A process killed between creating its temporary sibling and renaming it left
// that file behind. Those of processes still running may be in use and stay;
// this process's own are none of its writes (they are serialised), so a file
// with its id was left by an earlier process of the same id.
void remove_stale_temporaries(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    const std::string file_name = file.filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(file.parent_path().empty() ? "." : file.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto owner = temporary_owner(it->path().filename().string(), file_name);
        if (!owner) continue;
        const bool running = *owner != ::getpid() && (::kill(*owner, 0) == 0 || errno != ESRCH);
        std::error_code type_error;
        if (running || it->symlink_status(type_error).type() != fs::file_type::regular) continue;
        ::unlink(it->path().c_str());
    }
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
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    // Without this the rename itself may not survive a power loss.
    return system::sync_folder(file.parent_path());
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
    remove_stale_temporaries(file);
    return replace_file(file, to_pretty_json(document));
}

std::expected<void, std::string> set_setting(const desktop::AppHandle& app, std::string_view key,
                                             nlohmann::json value) {
    return set_setting_in_file(settings_path(app), key, std::move(value));
}

}  // namespace vemlar::settings
