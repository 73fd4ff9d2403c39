/*
 * Two commands pairs read and write one settings key each, and two probes run a program through
 * wsl.exe in the distribution those settings name. Settings are loaded anew on every call, so a
 * changed distribution applies to the next probe. The probes fold every failure into "nothing" or
 * false, and so cannot tell a missing WSL from a missing tool.
 */
#include "app/desktop_commands.hpp"

#include "process/command.hpp"
#include "settings/settings.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace vemlar::app {
namespace {

// "wsl.exe -d <distro> -- <program and args>", run with both streams captured.
std::expected<process::Output, std::string> run_in_distro(const desktop::AppHandle& app,
                                                          std::vector<std::string> program) {
    std::vector<std::string> args{"-d", probe_distro(app), "--"};
    args.insert(args.end(), std::make_move_iterator(program.begin()), std::make_move_iterator(program.end()));
    return process::run_captured(process::Command{"wsl.exe", std::move(args), process::CREATE_NO_WINDOW});
}

}  // namespace

bool get_staging_mode(const desktop::AppHandle& app) {
    return settings::staging_mode_on(settings::load_settings(app));
}

std::expected<void, std::string> set_staging_mode(const desktop::AppHandle& app, bool enabled) {
    return settings::set_setting(app, "staging_mode", enabled);
}

std::optional<std::string> get_wsl_distro(const desktop::AppHandle& app) {
    const auto document = settings::load_settings(app);
    // find answers end() for a document that is not an object.
    auto value = document.find("wsl_distro");
    // A stored null or number reads the same as a missing key, so probe_distro then falls back to
    // the default.
    if (value == document.end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::expected<void, std::string> set_wsl_distro(const desktop::AppHandle& app, std::string distro) {
    return settings::set_setting(app, "wsl_distro", std::move(distro));
}

std::string probe_distro(const desktop::AppHandle& app) {
    return get_wsl_distro(app).value_or(std::string(DEFAULT_DISTRO));
}

std::optional<std::string> get_vemlar_version(const desktop::AppHandle& app) {
    auto run = run_in_distro(app, {std::string(TOOL_LINK), "--version"});
    if (!run || !run->success()) return std::nullopt;
    // The std::string is built in the same expression that decodes the output, while the decoded
    // temporary still lives.
    return std::string(text::trim_unicode_whitespace(text::decode_utf8_lossy(run->stdout_bytes)));
}

bool is_vemlar_installed(const desktop::AppHandle& app) {
    // "test -f" follows links, so a link whose target is gone counts as not installed.
    auto run = run_in_distro(app, {"test", "-f", std::string(TOOL_LINK)});
    return run && run->success();
}

}  // namespace vemlar::app
