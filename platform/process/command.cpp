#include "process/command.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <pthread.h>
#include <utility>

#include "process/lookup.hpp"
#include "system/fd.hpp"

extern char** environ;

namespace vemlar::process {
namespace {

using system::Fd;

struct Pipe {
    Fd read, write;
};

std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// argv for exec: the resolved path, then the arguments; pointers into `args`.
std::vector<char*> make_argv(std::string& path, std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(path.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

int wait_for_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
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

}  // namespace

std::expected<Output, std::string> run_captured(const Command& command) {
    auto path = resolve_program(command.program);
    if (!path) return std::unexpected(path.error());
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());

    FileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), 2);
    SpawnAttributes attributes;
    auto args = command.args;
    auto argv = make_argv(*path, args);
    pid_t pid = 0;
    if (const int rc = ::posix_spawn(&pid, path->c_str(), actions.get(), attributes.get(), argv.data(), environ);
        rc != 0)
        return std::unexpected(os_error_text(rc));

    // Only the child may hold the write ends, or the reads below never end.
    out->write.reset();
    err->write.reset();
    Output result;
    drain(out->read, err->read, result.stdout_bytes, result.stderr_bytes);
    const int status = wait_for_exit(pid);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

std::expected<void, std::string> spawn_detached(const Command& command) {
    auto path = resolve_program(command.program);
    if (!path) return std::unexpected(path.error());
    auto report = make_pipe();
    if (!report) return std::unexpected(report.error());
    auto args = command.args;
    auto argv = make_argv(*path, args);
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
        const int failure = errno;
        (void)!::write(report_fd, &failure, sizeof failure);
        ::_exit(127);
    }
    report->write.reset();
    wait_for_exit(middle);
    // The write end closes on a successful exec; anything read is the errno of
    // a failed fork or exec.
    int failure = 0;
    ssize_t n;
    while ((n = ::read(report->read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof failure)) return std::unexpected(os_error_text(failure));
    return {};
}

}  // namespace vemlar::process
