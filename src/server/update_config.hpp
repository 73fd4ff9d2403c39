#pragma once
// The "update-config" message: rewrite the configuration file of a session's run.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/outgoing_message.hpp"
#include "server/queue.hpp"
#include "server/state.hpp"

namespace vemlar::server {

// Holds `sessions` from the lookup through the write until the answer is queued on `answers`.
void update_config(Registry<Session>& sessions, const nlohmann::json& message, const Sender<OutgoingMessage>& answers);

// {"error":...,"key":"update-config-response","sessionId":...,"success":...}
std::string update_config_response(std::string_view error, std::string_view session_id);

}  // namespace vemlar::server
