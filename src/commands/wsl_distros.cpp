/*
 * Answers whether WSL is there and what it holds, both by running the same quiet listing, and
 * starts its installation when asked. The two queries wait for wsl.exe to end, whereas the
 * installation is launched detached, so its outcome does not come back here.
 */
#include "commands/wsl_distros.hpp"

#include <fmt/format.h>

#include "process/command.hpp"
#include "text/lines.hpp"
#include "text/trim.hpp"
#include "text/utf16.hpp"

namespace vemlar::commands {
namespace {

process::Command list_quiet() {
    return process::Command{"wsl.exe", {"--list", "--quiet"}, process::CREATE_NO_WINDOW};
}

}  // namespace

std::vector<std::string> parse_distro_list(std::string_view utf16le_output) {
    // Decoded before splitting, because in UTF-16 a line break is two bytes and a bytewise split
    // would cut characters apart. "Ubuntu\r\nDebian\r\n" gives Ubuntu and Debian.
    const std::string text = text::decode_utf16le_lossy(utf16le_output);
    std::vector<std::string> names;
    for (auto line : text::split_lines(text)) {
        // White space first, then the NULs: a blank before a trailing NUL stays.
        auto name = text::trim_unicode_whitespace(line);
        while (name.ends_with('\0')) name.remove_suffix(1);
        if (!name.empty()) names.emplace_back(name);
    }
    return names;
}

std::expected<std::vector<std::string>, std::string> get_wsl_distros() {
    auto run = process::run_captured(list_quiet());
    if (!run) return std::unexpected(fmt::format("Failed to run wsl.exe: {}", run.error()));
    return parse_distro_list(run->stdout_bytes);
}

bool check_wsl_installed() {
    auto run = process::run_captured(list_quiet());
    return run && run->success();
}

std::expected<void, std::string> guide_wsl_install(const desktop::AppHandle& app) {
    for (auto line : {WSL_NOT_INSTALLED_LINE, WSL_RESTART_LINE}) app.emit("install://output", {{"line", line}});
    // The windowless PowerShell only launches a second, elevated one, whose window -NoExit keeps
    // open.
    process::Command powershell{"powershell.exe",
                                {"-Command", std::string(WSL_INSTALL_POWERSHELL_COMMAND)},
                                process::CREATE_NO_WINDOW};
    // Success means that this first process started, not that the user agreed to the elevation.
    if (auto started = process::spawn_detached(powershell); !started)
        return std::unexpected(fmt::format("Failed to launch PowerShell: {}", started.error()));
    return {};
}

}  // namespace vemlar::commands
