#pragma once
// What the two tool installers share: the release archive's address, its
// download to disk chunk by chunk, the installer's own temporary directory and
// the rule that one installation runs at a time.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vemlar::commands {

inline constexpr std::string_view ARCHIVE_NAME = "vemlar.tar.gz";

// "{release host}/channels/{channel}/vemlar-linux-{arch}.tar.gz"
std::string release_url(std::string_view release_host, std::string_view channel, std::string_view arch);

// "arm64" for exactly "aarch64", "x64" for anything else.
std::string_view arch_name(std::string_view machine);

// The percent of a download with `count` of `total` bytes received, spread
// over `span` points after 5: (count ÷ total) × span + 5, within 0 to 255,
// truncated.
std::uint8_t download_percent(std::uint64_t count, std::uint64_t total, double span);

// Called after each chunk written, with the bytes so far and the stated total
// (never with a total of 0).
using DownloadProgress = std::function<void(std::uint64_t count, std::uint64_t total)>;

// GETs `url` into `file`, created only once a 2xx answer has arrived. Fails
// with the installers' texts: "Download failed: …", "Failed to create temp
// file: …", "Download error: …", "Write error: …".
std::expected<void, std::string> download_to_file(const std::string& url, const std::filesystem::path& file,
                                                  const DownloadProgress& on_progress);

// Removes `dir` with everything in it (a leftover of an earlier run), then
// makes it again, with its parents, for this user only. A name that stays
// taken by something else (another user's folder in a shared /tmp, a link) is
// refused: what goes in there is later copied as root.
std::expected<void, std::string> fresh_install_dir(const std::filesystem::path& dir);

// Held for the length of one installation. Two would share the one
// temporary directory, and the second would delete the first one's archive
// under it: the second is refused at once instead.
class InstallSlot {
public:
    static std::optional<InstallSlot> take();
    ~InstallSlot();
    InstallSlot(InstallSlot&& other) noexcept;
    InstallSlot& operator=(InstallSlot&&) = delete;

private:
    InstallSlot() = default;
    bool held_ = true;
};

inline constexpr std::string_view INSTALL_ALREADY_RUNNING =
    "Another installation of the Vemlar CLI is still running. Please wait for it to finish.";

}  // namespace vemlar::commands
