#pragma once
// How the process ends: after start-up gives up (one line on standard error,
// exit status 101), or with the event loop's exit status.
#include <string_view>

namespace vemlar::app {

inline constexpr int FATAL_EXIT_STATUS = 101;

[[noreturn]] void fatal(std::string_view message);

// Ends the process with `status` once standard output and error are flushed.
[[noreturn]] void end_process(int status);

}  // namespace vemlar::app
