/*
 * Gives the installers their shared steps: building the archive's address, streaming it to disk,
 * preparing a private directory and admitting one installation at a time. A download passes
 * through two callbacks, one that vets the response head and opens the file, and one that writes
 * each chunk and reports progress.
 */
#include "commands/download.hpp"

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "http/client.hpp"
#include "system/fd.hpp"
#include "system/files.hpp"
#include "system/os_error.hpp"

namespace vemlar::commands {
namespace {

namespace fs = std::filesystem;

// One flag for the whole process; InstallSlot::take sets it and the destructor of the slot that
// holds it clears it.
std::atomic<bool> install_running{false};

}  // namespace

std::string release_url(std::string_view release_host, std::string_view channel, std::string_view arch) {
    return fmt::format("{}/channels/{}/vemlar-linux-{}.tar.gz", release_host, channel, arch);
}

std::string_view arch_name(std::string_view machine) { return machine == "aarch64" ? "arm64" : "x64"; }

std::uint8_t download_percent(std::uint64_t count, std::uint64_t total, double span) {
    // `total` must not be 0, since 0 ÷ 0 would pass through the clamp as not-a-number. For
    // example, 50 of 200 bytes with a span of 80 gives 25.
    const double percent = static_cast<double>(count) / static_cast<double>(total) * span + 5.0;
    return static_cast<std::uint8_t>(std::clamp(std::trunc(percent), 0.0, 255.0));
}

std::expected<void, std::string> download_to_file(const std::string& url, const fs::path& file,
                                                  const DownloadProgress& on_progress) {
    system::Fd out;
    std::uint64_t total = 0;
    std::uint64_t count = 0;
    const auto on_head = [&](const http::ResponseHead& head) -> std::expected<void, std::string> {
        // Checked before the file is opened, so an error answer neither creates nor truncates it.
        if (head.status < 200 || head.status > 299)
            return std::unexpected(fmt::format("Download failed: HTTP {}", http::status_text(head.status)));
        // An unstated length becomes 0, which turns progress reports off in on_chunk.
        total = head.content_length.value_or(0);
        out = system::Fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!out) return std::unexpected("Failed to create temp file: " + system::last_os_error());
        return {};
    };
    const auto on_chunk = [&](std::string_view chunk) -> std::expected<void, std::string> {
        if (auto written = system::write_all(out.get(), chunk); !written)
            return std::unexpected("Write error: " + written.error());
        count += chunk.size();
        if (total != 0) on_progress(count, total);
        return {};
    };
    http::Request request;
    request.url = url;
    auto head = http::send(request, on_head, on_chunk);
    if (head) return {};
    // Errors from the two callbacks already carry their full text, so only request and body
    // failures get a prefix here.
    switch (head.error().stage) {
    case http::Stage::request: return std::unexpected("Download failed: " + head.error().message);
    case http::Stage::body: return std::unexpected("Download error: " + head.error().message);
    case http::Stage::handler: break;
    }
    return std::unexpected(std::move(head.error().message));
}

std::expected<void, std::string> fresh_install_dir(const fs::path& dir) {
    std::error_code ignored;
    // A failed removal is not reported here; the mkdir below finds out whether the name is still
    // taken.
    fs::remove_all(dir, ignored);
    if (auto parents = system::make_folders(dir.parent_path()); !parents) return parents;
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    const int error = errno;
    // Left behind by a removal that failed partway: ours to reuse only if it
    // is a real folder of this user that nobody else can write to.
    struct stat found {};
    // lstat does not follow a link, so a link to a folder fails the directory test. Mask 022
    // covers group and other write: mode 0755 passes, 0775 does not.
    if (error == EEXIST && ::lstat(dir.c_str(), &found) == 0 && S_ISDIR(found.st_mode) &&
        found.st_uid == ::geteuid() && (found.st_mode & 022) == 0)
        return {};
    return std::unexpected(system::os_error_text(error));
}

std::optional<InstallSlot> InstallSlot::take() {
    // Reads and sets the flag in one atomic step, so of two simultaneous callers only one sees
    // false.
    if (install_running.exchange(true)) return std::nullopt;
    return InstallSlot();
}

InstallSlot::~InstallSlot() {
    if (held_) install_running = false;
}

// The source gives up its claim, so destroying the temporary that take() returns from does not
// clear the flag while the moved-to slot is in use.
InstallSlot::InstallSlot(InstallSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}

}  // namespace vemlar::commands
