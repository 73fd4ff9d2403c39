/*
 * Installs the command-line tool into one WSL distribution from the Windows side. The download
 * goes to a temporary folder on the host, and a single script run as root inside the distribution
 * unpacks and copies it from there. Commands for the distribution go through one helper that
 * builds the wsl.exe call. Progress goes to the page throughout, but failures are returned as
 * text, and the done event is sent only at the very end.
 */
#include "commands/install_wsl.hpp"

#include <fmt/format.h>

#include "commands/download.hpp"
#include "commands/install_events.hpp"
#include "process/command.hpp"
#include "server/command_args.hpp"
#include "settings/settings.hpp"
#include "system/files.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace vemlar::commands {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string_view bytes) {
    return std::string(text::trim_unicode_whitespace(text::decode_utf8_lossy(bytes)));
}

// The "--" ends wsl.exe's own options, so "--user root" has to stand before it. For the
// distribution Ubuntu, uname -m becomes wsl.exe -d Ubuntu -- uname -m.
process::Command in_distro(const std::string& distro, std::vector<std::string> command, bool as_root = false) {
    std::vector<std::string> args{"-d", distro};
    if (as_root) args.insert(args.end(), {"--user", "root"});
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return process::Command{"wsl.exe", std::move(args), process::CREATE_NO_WINDOW};
}

}  // namespace

// The text it's becomes 'it'\''s', and an empty text becomes '', which the shell still counts as
// one argument.
std::string shell_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

// The steps are joined with &&, so the first failure ends the script, and the old tree is removed
// only after unpacking succeeded. Only the archive path varies and needs quoting. A literal brace
// added here would have to be doubled for fmt.
std::string wsl_install_script(std::string_view archive) {
    return fmt::format(
        "mkdir -p /tmp/vemlar-install && tar -xzf {} -C /tmp/vemlar-install && mkdir -p /usr/local/lib "
        "/usr/local/bin && rm -rf /usr/local/lib/vemlar && cp -r /tmp/vemlar-install/vemlar /usr/local/lib/vemlar "
        "&& rm -f /usr/local/bin/vemlar && ln -sf /usr/local/lib/vemlar/bin/vemlar /usr/local/bin/vemlar && rm -rf "
        "/tmp/vemlar-install",
        shell_quote(archive));
}

std::expected<void, std::string> install_into_wsl(const desktop::AppHandle& app, const std::string& distro,
                                                  std::string_view release_host) {
    const auto output = [&](std::string_view line) { emit_install_output(app, line); };
    const auto progress = [&](std::uint8_t percent, std::string_view stage) {
        emit_install_progress(app, percent, stage);
    };
    const auto fail = [](std::string_view what, const std::string& cause) {
        return std::unexpected(fmt::format("{}: {}", what, cause));
    };

    auto slot = InstallSlot::take();
    if (!slot) return std::unexpected(std::string(INSTALL_ALREADY_RUNNING));
    progress(2, "Detecting platform...");
    // Only a query that cannot start fails; any answer, or none, picks an arch.
    auto query = process::run_captured(in_distro(distro, {"uname", "-m"}));
    if (!query) return fail("Failed to query WSL arch", query.error());
    // uname ends its answer with a newline; without trimming, arch_name would be handed "x86_64\n"
    // instead of "x86_64".
    const auto arch = arch_name(trimmed(query->stdout_bytes));
    output(fmt::format("Platform detected: linux/{} (WSL distro: {})", arch, distro));
    progress(3, "Preparing...");
    const auto url = release_url(release_host, "stable", arch);
    output("Downloading from " + url);

    // This folder is on the host; the script makes and removes its own one inside the
    // distribution.
    const auto dir = system::system_temp_dir() / INSTALL_DIR_NAME;
    if (auto made = fresh_install_dir(dir); !made) return fail("Failed to create temp dir", made.error());
    const auto archive = dir / ARCHIVE_NAME;
    auto downloaded = download_to_file(url, archive, [&](std::uint64_t count, std::uint64_t total) {
        progress(download_percent(count, total, 60), "Downloading...");
    });
    if (!downloaded) return downloaded;
    output("Download complete");
    progress(67, "Installing into WSL...");

    const auto archive_in_distro = server::host_path_in_wsl(archive);
    output(fmt::format("Installing from {} into {}...", archive_in_distro, distro));
    auto install = process::run_captured(in_distro(distro, {"bash", "-c", wsl_install_script(archive_in_distro)}, true));
    if (!install) return fail("Failed to run WSL install", install.error());
    if (!install->stdout_bytes.empty()) output(trimmed(install->stdout_bytes));
    if (!install->stderr_bytes.empty()) output(trimmed(install->stderr_bytes));
    // Text on stderr was shown above as mere output; only the exit code makes the install a
    // failure.
    if (!install->success()) return fail("WSL install failed", trimmed(install->stderr_bytes));
    output("Symlink created at /usr/local/bin/vemlar");
    progress(92, "Verifying...");

    // Runs without as_root, as the distribution's default user, and so also shows whether that
    // user can start the tool.
    auto verify = process::run_captured(in_distro(distro, {"/usr/local/bin/vemlar", "--version"}));
    if (verify && verify->success()) output("Verified: " + trimmed(verify->stdout_bytes));
    else output(VERIFY_WARNING);
    progress(97, "Cleaning up...");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    std::expected<void, std::string> stored;
    // set_setting can fail by its return value or by throwing NoAppDataDir; both end up in stored
    // and are handled once below.
    try {
        stored = settings::set_setting(app, "wsl_distro", distro);
    } catch (const settings::NoAppDataDir& missing) {
        stored = std::unexpected(std::string(missing.what()));
    }
    if (!stored) return fail("Failed to save distro setting", stored.error());
    progress(100, "Done!");
    output("Vemlar CLI installed successfully into WSL!");
    emit_install_done(app, true);
    return {};
}

}  // namespace vemlar::commands
