/*
 * Turns the install flows' reports into JSON page events, each passed through one helper that
 * catches anything derived from std::exception. The install steps can therefore report without
 * handling errors, and such a failure does not end an install halfway.
 */
#include "commands/install_events.hpp"

#include <exception>

namespace vemlar::commands {
namespace {

void emit(const desktop::AppHandle& app, std::string_view event, const nlohmann::json& payload) {
    try {
        app.emit(event, payload);
    } catch (const std::exception&) {
        // The page may be gone; the step goes on without it.
    }
}

}  // namespace

void emit_install_output(const desktop::AppHandle& app, std::string_view line) {
    emit(app, INSTALL_OUTPUT_EVENT, {{"line", line}});
}

void emit_install_progress(const desktop::AppHandle& app, std::uint8_t percent, std::string_view stage) {
    emit(app, INSTALL_PROGRESS_EVENT, {{"percent", percent}, {"stage", stage}});
}

void emit_install_done(const desktop::AppHandle& app, bool success) {
    emit(app, INSTALL_DONE_EVENT, {{"success", success}});
}

}  // namespace vemlar::commands
