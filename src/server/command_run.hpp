#pragma once
// One terminal run on its blocking-pool thread: start the program in a new
// pseudo-terminal, stream its output to the session socket, then report the
// end of the run on both sockets and clean up.
#include <optional>
#include <string>
#include <string_view>

#include "server/command_launch.hpp"

namespace vemlar::server {

// Output queued for a session socket beyond this many bytes holds the terminal's
// output back until the socket has sent all but `output_low_water` of them.
inline constexpr std::size_t output_high_water = 4u << 20;
inline constexpr std::size_t output_low_water = 1u << 20;

// Ends once the run has ended; by then its writer and resize threads have ended
// and every descriptor of its terminal is closed.
void run_pty_session(PtyJob job);

// Each queues one message on the session's current socket, if one is attached.
// An output chunk that fills the socket's queue past `output_high_water` waits
// until the page has caught up.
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
