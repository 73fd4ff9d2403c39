/*
 * Connects three pipes to a child's standard streams, starts the child, writes the input and then
 * collects both outputs until each pipe ends. Only after that is the child waited for and its
 * status turned into one number.
 */
#pragma once
// Runs a program to its end with captured standard output and error, and
// optional standard input.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace vemlar::test_support {

struct ProcessResult {
    // Stays -1 when a pipe or the spawn fails, a value no finished child can give.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// `argv` needs at least the program, which is looked up in PATH when it has no slash.
inline ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {}) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child keeps only the duplicates at 0, 1 and 2. With in[1] still open in it, its standard
    // input would never reach the end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held out[1] or err[1], the reads below would never see the end of the
    // output.
    for (int fd : {in[0], out[1], err[1]}) ::close(fd);
    ProcessResult result;
    if (rc == 0 && !input.empty()) [[maybe_unused]] auto written = ::write(in[1], input.data(), input.size());
    ::close(in[1]);
    // Both pipes are watched together, so a child that fills one is not stuck while the other is
    // being read.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0 && ::poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buffer[4096];
            const auto n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll passes over negative descriptors, so a finished pipe no longer wakes the
                // loop.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    if (rc != 0) return result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by signal 9 gives 128 + 9 = 137, as in a shell.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace vemlar::test_support
