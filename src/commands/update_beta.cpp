/*
 * Runs the installed tool's own update command to its end and replays the captured output to the
 * page. A tool that cannot be started returns an error with no done event; once it has run, the
 * done event is sent for success and failure alike.
 */
#include "commands/update_beta.hpp"

#include "commands/install_events.hpp"
#include "process/command.hpp"
#include "text/lines.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace vemlar::commands {

std::expected<void, std::string> update_vemlar_beta(const desktop::AppHandle& app) {
    emit_install_output(app, "Running: vemlar update beta");
    auto run = process::run_captured(process::Command{"/usr/local/bin/vemlar", {"update", "beta"}});
    if (!run) return std::unexpected("Failed to run vemlar update beta: " + run.error());
    // Nothing is streamed: every line goes out after the exit, output first.
    const auto out = text::decode_utf8_lossy(run->stdout_bytes);
    // Blank lines of the output are kept for the page, unlike those of stderr below.
    for (auto line : text::split_lines(out)) emit_install_output(app, line);
    const auto err = text::decode_utf8_lossy(run->stderr_bytes);
    for (auto line : text::split_lines(err))
        if (!line.empty()) emit_install_output(app, line);
    emit_install_done(app, run->success());
    if (run->success()) return {};
    return std::unexpected("vemlar update beta failed: " + std::string(text::trim_unicode_whitespace(err)));
}

}  // namespace vemlar::commands
