/*
 * Handles a request to replace a session's configuration file and builds the JSON reply. One error
 * string carries the outcome: each failing step fills it, and if it stays empty the reply reports
 * success.
 */
#include "server/update_config.hpp"

#include <fmt/format.h>

#include "system/files.hpp"

namespace vemlar::server {

namespace {

using json = nlohmann::json;

// A missing or non-string member gives an empty string, and so does a message that is not an
// object, for which find returns end().
std::string string_member(const json& message, const char* name) {
    const auto found = message.find(name);
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string update_config_response(std::string_view error, std::string_view session_id) {
    const json answer = {
        {"key", "update-config-response"},
        {"error", error},
        {"sessionId", session_id},
        {"success", error.empty()},
    };
    // Error text or ids with invalid UTF-8 are repaired here; the default handler would throw.
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

void update_config(Registry<Session>& sessions, const json& message, const Sender<OutgoingMessage>& answers) {
    const std::string session_id = string_member(message, "sessionId");
    const std::string content = string_member(message, "config");
    sessions.with([&](auto& map) {
        std::string error;
        const auto found = map.find(session_id);
        // The chain stops at the first failure, so the write is tried only for a known session
        // that has a path.
        if (found == map.end()) error = fmt::format("session not found: {}", session_id);
        else if (!found->second.config_path) error = "no config file path for session";
        else if (auto written = system::write_whole_file(*found->second.config_path, content); !written)
            error = written.error();
        answers.send(OutgoingMessage::text(update_config_response(error, session_id)));
    });
}

}  // namespace vemlar::server
