#pragma once
// How the stand-in turns one of its command lines into the program to execute.
#include <string>
#include <vector>

#include "wsl/registry.hpp"

namespace vemlar::wsl {

struct Invocation {
    enum class Action { List, Shell, Run, Usage };
    Action action = Action::Usage;
    std::string distribution;
    bool as_root = false;
    // The program and its arguments, for Run.
    std::vector<std::string> command;
};

// Exactly the command lines callers use: "--list --quiet", "-d NAME",
// "-d NAME -- PROGRAM ARGS..." and "-d NAME --user root -- PROGRAM ARGS...".
Invocation parse_command_line(const std::vector<std::string>& args);

// The argument vector to execute `command` inside `distribution` (a bwrap line
// for a sandbox). `is_root` says whether the caller already runs as root.
std::vector<std::string> exec_line(const Distribution& distribution, const std::vector<std::string>& command,
                                   bool as_root, bool is_root);

// The names as "wsl.exe --list --quiet" prints them: UTF-16 little-endian,
// each followed by CR LF.
std::string quiet_listing(const std::vector<std::string>& names);

}  // namespace vemlar::wsl
