/*
 * Installs the command-line tool for the whole host: the work up to the unpacked tree runs as the
 * current user, and one sudo call then copies that tree under /usr/local. The entry point takes
 * the install slot and prepares the folder, in which the download, the unpacking and the copy each
 * use what the step before left. Failures come back as the returned text, while the done event is
 * sent on success alone.
 */
#include "commands/install_host.hpp"

#include <fmt/format.h>

#include "commands/download.hpp"
#include "commands/install_events.hpp"
#include "commands/install_wsl.hpp"
#include "commands/secret.hpp"
#include "commands/tarball.hpp"
#include "process/command.hpp"
#include "text/lines.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace vemlar::commands {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string_view bytes) {
    return std::string(text::trim_unicode_whitespace(text::decode_utf8_lossy(bytes)));
}

// Looks for sudo's complaints as case-sensitive substrings, so "Sorry, try again." matches through
// its first word.
bool says_wrong_password(std::string_view err) {
    for (auto word : {"incorrect password", "Sorry", "Authentication"})
        if (err.find(word) != std::string_view::npos) return true;
    return false;
}

// Runs the install commands as root. Only sudo's standard input sees the
// password; the prompt is set to "Password:" so that its line is filtered out
// of what the page is shown.
std::expected<void, std::string> install_as_root(const desktop::AppHandle& app, std::string_view password) {
    std::string line;
    // Room for the password and its newline is set aside first, so that appending cannot
    // reallocate and leave an unwiped copy in freed memory.
    line.reserve(password.size() + 1);
    line.append(password).push_back('\n');
    // Empties and wipes line at once; input wipes its own copy on each way out of this function.
    SecretText input(line);
    auto run = process::run_captured(
        process::Command{"sudo", {"-S", "-p", "Password:", "bash", "-c", host_install_commands()}}, input.view());
    if (!run) return std::unexpected("Failed to run install: " + run.error());
    if (!run->stdout_bytes.empty()) emit_install_output(app, trimmed(run->stdout_bytes));
    const auto err = text::decode_utf8_lossy(run->stderr_bytes);
    for (auto each : text::split_lines(err))
        if (!each.empty() && each.find("Password:") == std::string_view::npos) emit_install_output(app, each);
    // The exit code decides before the wording, so a successful run that printed one of those
    // words still counts as success. The wording check reads all of err, lines withheld from the
    // page included.
    if (run->success()) return {};
    if (says_wrong_password(err)) return std::unexpected(std::string(WRONG_PASSWORD));
    return std::unexpected("Install failed: " + std::string(text::trim_unicode_whitespace(err)));
}

std::expected<void, std::string> unix_flow(const desktop::AppHandle& app, std::string_view password,
                                           std::string_view channel, std::string_view release_host) {
    const auto output = [&](std::string_view line) { emit_install_output(app, line); };
    const auto progress = [&](std::uint8_t percent, std::string_view stage) {
        emit_install_progress(app, percent, stage);
    };
    const fs::path dir(HOST_INSTALL_DIR);
    const auto url = release_url(release_host, channel, arch_name(system::machine_name()));
    auto downloaded = download_to_file(url, dir / ARCHIVE_NAME, [&](std::uint64_t count, std::uint64_t total) {
        progress(download_percent(count, total, 65), "Downloading...");
    });
    if (!downloaded) return downloaded;
    output("Download complete");
    progress(72, "Extracting...");
    output("Extracting tarball...");
    if (auto unpacked = unpack_tarball(dir / ARCHIVE_NAME, dir); !unpacked) return unpacked;
    output("Extraction complete");
    progress(82, "Installing...");
    output("Installing to /usr/local/lib/vemlar...");
    if (auto installed = install_as_root(app, password); !installed) return installed;
    progress(94, "Installing...");
    // The commands are chained with &&, so success means that the last one, the link, was made
    // too.
    output("Symlink created at /usr/local/bin/vemlar");
    progress(97, "Verifying...");
    auto verify = process::run_captured(process::Command{"/usr/local/bin/vemlar", {"--version"}});
    if (verify && verify->success()) output("Verified: " + trimmed(verify->stdout_bytes));
    else output(VERIFY_WARNING);
    progress(99, "Cleaning up...");
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing, and the result is
    // dropped because the tool is already in place.
    fs::remove_all(dir, ignored);
    progress(100, "Done!");
    output("Vemlar CLI installed successfully!");
    emit_install_done(app, true);
    return {};
}

}  // namespace

// The old tree is removed before the copy because cp -r into an existing folder would nest the new
// one as /usr/local/lib/vemlar/vemlar. The old link goes first as well, since ln -s fails on a
// name that exists. The source path repeats HOST_INSTALL_DIR and must change with it.
std::string host_install_commands() {
    return "mkdir -p /usr/local/lib /usr/local/bin && rm -rf /usr/local/lib/vemlar && cp -r "
           "/tmp/vemlar-install/vemlar /usr/local/lib/vemlar && rm -f /usr/local/bin/vemlar && ln -s "
           "/usr/local/lib/vemlar/bin/vemlar /usr/local/bin/vemlar";
}

std::expected<void, std::string> install_on_host(const desktop::AppHandle& app, std::string_view password,
                                                 std::string_view channel, std::string_view release_host,
                                                 std::string_view os) {
    // Taken before the folder is prepared, so that a refused second run does not touch the files
    // of the one in progress.
    auto slot = InstallSlot::take();
    if (!slot) return std::unexpected(std::string(INSTALL_ALREADY_RUNNING));
    if (auto made = fresh_install_dir(fs::path(HOST_INSTALL_DIR)); !made)
        return std::unexpected("Failed to create temp dir: " + made.error());
    emit_install_progress(app, 2, "Detecting platform...");
    if (os == "windows") return std::unexpected(fmt::format("Unsupported OS: {}", os));
    return unix_flow(app, password, channel, release_host);
}

}  // namespace vemlar::commands
