#pragma once
// Starting another program with its arguments kept apart, the way the system
// starts "wsl.exe" and "powershell.exe": never through a shell line.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/os_error.hpp"

namespace vemlar::process {

// The Windows creation flag that keeps a console window from appearing. Callers
// pass it where the system does; there are no console windows here, so it
// changes nothing.
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;

struct Command {
    // A bare name is looked up like Windows does (the program's own folder,
    // then PATH); a name holding "/" is used as it is.
    std::string program;
    std::vector<std::string> args;
    std::uint32_t creation_flags = 0;
};

struct Output {
    // The exit code; empty when the process ended by a signal instead.
    std::optional<int> exit_code;
    std::string stdout_bytes;
    std::string stderr_bytes;

    bool success() const { return exit_code == 0; }
};

// Runs `command` with standard input closed off, captures both output streams
// whole and waits for it to end. Fails only when the program cannot be
// started, with the operating system's text; how it ended is in the Output.
std::expected<Output, std::string> run_captured(const Command& command);

// The same, with `input` written to the program's standard input, which is
// then closed. A program that ends without reading it all is no failure. For
// short input (a password line): it is written whole before any output is read.
std::expected<Output, std::string> run_captured(const Command& command, std::string_view input);

// Starts `command` on its own and returns as soon as it runs: nothing waits
// for it and it leaves no child behind to reap. Fails, with the operating
// system's text, only when it cannot be started.
std::expected<void, std::string> spawn_detached(const Command& command);

// Every start failure is reported in this form.
using system::os_error_text;

}  // namespace vemlar::process
