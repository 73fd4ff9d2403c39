#include "process/command.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <array>
#include <optional>

#include "process/lookup.hpp"
#include "process/spawn_support.hpp"
#include "system/files.hpp"

extern char** environ;

namespace vemlar::process {
namespace {

using system::Fd;

// argv for exec: the resolved path, then the arguments.
std::vector<std::string> exec_texts(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> texts{path};
    texts.insert(texts.end(), args.begin(), args.end());
    return texts;
}

// Reads both pipes at once until each reaches its end, so that a child which
// fills one pipe while we block on the other can never stall.
void drain(Fd& out, Fd& err, std::string& out_bytes, std::string& err_bytes) {
    std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out_bytes, &err_bytes};
    char buffer[65536];
    int open = 2;
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // poll skips negative descriptors
                --open;
            }
        }
    }
}

class SpawnAttributes {
public:
    SpawnAttributes() {
        ::posix_spawnattr_init(&attr_);
        // The child starts with no blocked signals and default SIGPIPE, whatever
        // the calling thread had set up for itself.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setsigdefault(&attr_, &defaults);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Writes `input` whole to the child's standard input and closes it. The
// child may end, or close its input, before reading it: that write fails with
// EPIPE, and the SIGPIPE it raises is kept from ending the program.
void feed(Fd stdin_write, std::string_view input) {
    sigset_t pipe_signal, old_mask;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    const bool broke = !system::write_all(stdin_write.get(), input) && errno == EPIPE;
    stdin_write.reset();
    if (broke) {
        const timespec no_wait{0, 0};
        while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

std::expected<Output, std::string> run(const Command& command, const std::string_view* input) {
    auto path = resolve_program(command.program);
    if (!path) return std::unexpected(path.error());
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    std::optional<Pipe> in;
    if (input) {
        auto made = make_pipe();
        if (!made) return std::unexpected(made.error());
        in = std::move(*made);
    }

    FileActions actions;
    if (in) ::posix_spawn_file_actions_adddup2(actions.get(), in->read.get(), 0);
    else ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), 2);
    SpawnAttributes attributes;
    auto argv_texts = exec_texts(*path, command.args);
    auto argv = exec_pointers(argv_texts);
    pid_t pid = 0;
    if (const int rc = ::posix_spawn(&pid, path->c_str(), actions.get(), attributes.get(), argv.data(), environ);
        rc != 0)
        return std::unexpected(os_error_text(rc));

    // Only the child may hold the write ends, or the reads below never end.
    out->write.reset();
    err->write.reset();
    if (in) {
        in->read.reset();
        // Small enough for the pipe's buffer: written before the output is read.
        feed(std::move(in->write), *input);
    }
    Output result;
    drain(out->read, err->read, result.stdout_bytes, result.stderr_bytes);
    if (const auto status = wait_status(pid); status && WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
    return result;
}

}  // namespace

std::expected<Output, std::string> run_captured(const Command& command) { return run(command, nullptr); }

std::expected<Output, std::string> run_captured(const Command& command, std::string_view input) {
    return run(command, &input);
}

std::expected<void, std::string> spawn_detached(const Command& command) {
    auto path = resolve_program(command.program);
    if (!path) return std::unexpected(path.error());
    auto report = make_pipe();
    if (!report) return std::unexpected(report.error());
    auto argv_texts = exec_texts(*path, command.args);
    auto argv = exec_pointers(argv_texts);
    const int report_fd = report->write.get();

    // Two forks: the middle process exits at once, so the program is adopted
    // by init and nobody here has to reap it. Between fork and exec only
    // async-signal-safe calls are made.
    const pid_t middle = ::fork();
    if (middle < 0) return std::unexpected(os_error_text(errno));
    if (middle == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        const pid_t leaf = ::fork();
        if (leaf > 0) ::_exit(0);
        if (leaf == 0) ::execve(argv[0], argv.data(), environ);
        // Here either the second fork or the exec failed.
        report_start_failure(report_fd);
    }
    const int failure = read_start_failure(*report);
    (void)wait_status(middle);
    if (failure != 0) return std::unexpected(os_error_text(failure));
    return {};
}

}  // namespace vemlar::process
