#pragma once
// One terminal run on its blocking-pool thread: start the program in a new
// pseudo-terminal, stream its output to the session socket, then report the
// end of the run on both sockets and clean up.
#include <optional>
#include <string>
#include <string_view>

#include "server/command_launch.hpp"

namespace vemlar::server {

void run_pty_session(PtyJob job);

// Each queues one message on the session's current socket, if one is attached.
void send_output_chunk(const Sessions& sessions, const std::string& session_id, std::string bytes);
void send_exit_notice(const Sessions& sessions, const std::string& session_id, std::string text);
// Queues the Close frame after the pause that lets the end-of-run line arrive first.
void send_delayed_close(const Sessions& sessions, const std::string& session_id);

void send_finish_message(const Sender<OutgoingMessage>& main_tx, std::string_view session_id, bool success,
                         std::optional<std::string> updated);

// ESC "[34mSession ended exit code {}" ESC "[0m"
std::string exit_notice(int exit_code);

// {"data":{...},"key":"finish:{session_id}","success":...}
std::string finish_message(std::string_view session_id, bool success, const std::optional<std::string>& updated);

}  // namespace vemlar::server
