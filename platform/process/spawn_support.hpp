#pragma once
// What both ways of starting a program here share: close-on-exec pipes, the
// argument vector exec wants, a wait that outlasts interruptions, and the
// report through which a child that could not start sends back its errno.
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "system/fd.hpp"

namespace vemlar::process {

struct Pipe {
    system::Fd read, write;
};

// Both ends close-on-exec.
std::expected<Pipe, std::string> make_pipe();

// Pointers into `texts`, then a null pointer, as exec takes them.
std::vector<char*> exec_pointers(std::vector<std::string>& texts);

// The status of `pid` once it has ended, or the operating system's text.
std::expected<int, std::string> wait_status(pid_t pid);

// In a forked child that could not start (async-signal-safe): sends errno on
// the report pipe's write end `fd` and exits with 127.
[[noreturn]] void report_start_failure(int fd);

// In the parent after the fork: lets go of its write end, then waits for the
// child's. 0 when exec closed it, else the errno the child reported.
int read_start_failure(Pipe& report);

}  // namespace vemlar::process
