// Starting a command on the slave side. After fork only async-signal-safe calls
// are made, because the program is multi-threaded: everything the child needs
// (resolved path, argv, envp) is built before the fork.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/lookup.hpp"
#include "pty/pty.hpp"

namespace vemlar::pty {
namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

[[noreturn]] void report_and_exit(int pipe_fd) {
    const int code = errno;
    [[maybe_unused]] auto ignored = ::write(pipe_fd, &code, sizeof code);
    ::_exit(127);
}

bool attach_stdio(int slave) {
    for (int target = 0; target < 3; ++target) {
        if (slave == target) {
            if (::fcntl(slave, F_SETFD, 0) != 0) return false;
        } else if (::dup2(slave, target) < 0) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void exec_child(int slave, int pipe_fd, const char* path, char* const* argv, char* const* envp,
                             const char* cwd) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Dispositions the server set (SIGPIPE ignored, say) must not leak into the command.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    if (::setsid() < 0) report_and_exit(pipe_fd);
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) report_and_exit(pipe_fd);
    if (!attach_stdio(slave)) report_and_exit(pipe_fd);
    if (slave > 2) ::close(slave);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (cwd && ::chdir(cwd) != 0) report_and_exit(pipe_fd);
    ::execve(path, argv, envp);
    report_and_exit(pipe_fd);
}

// The child's errno from a failed start, or 0 when exec succeeded (the
// close-on-exec pipe then reads end-of-file).
int read_start_error(int pipe_fd) {
    int code = 0;
    for (;;) {
        const auto n = ::read(pipe_fd, &code, sizeof code);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(sizeof code) ? code : 0;
    }
}

}  // namespace

std::expected<Child, std::string> SlavePty::spawn_command(const CommandBuilder& command) const {
    auto path = process::resolve_program(command.program());
    if (!path) return std::unexpected(path.error());
    std::vector<std::string> argv_texts{command.program()};
    argv_texts.insert(argv_texts.end(), command.args().begin(), command.args().end());
    auto env_texts = command.environment();
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    const std::string cwd = command.working_dir() ? command.working_dir()->string() : std::string();

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(os_error_text(errno));
    if (pid == 0)
        exec_child(fd_.get(), write_end.get(), path->c_str(), argv.data(), envp.data(),
                   cwd.empty() ? nullptr : cwd.c_str());
    write_end = Fd();
    if (const int code = read_start_error(read_end.get()); code != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(os_error_text(code));
    }
    return Child(pid);
}

std::expected<ExitStatus, std::string> Child::wait() {
    int status = 0;
    for (;;) {
        if (::waitpid(pid_, &status, 0) >= 0) break;
        if (errno != EINTR) return std::unexpected(os_error_text(errno));
    }
    if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), std::nullopt};
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    return ExitStatus{1, abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig)};
}

}  // namespace vemlar::pty
