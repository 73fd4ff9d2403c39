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
#include "process/spawn_support.hpp"
#include "pty/pty.hpp"

namespace vemlar::pty {
namespace {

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
    if (::setsid() < 0) process::report_start_failure(pipe_fd);
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) process::report_start_failure(pipe_fd);
    if (!attach_stdio(slave)) process::report_start_failure(pipe_fd);
    if (slave > 2) ::close(slave);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (cwd && ::chdir(cwd) != 0) process::report_start_failure(pipe_fd);
    ::execve(path, argv, envp);
    process::report_start_failure(pipe_fd);
}

}  // namespace

std::expected<Child, std::string> SlavePty::spawn_command(const CommandBuilder& command) const {
    auto path = process::resolve_program(command.program());
    if (!path) return std::unexpected(path.error());
    std::vector<std::string> argv_texts{command.program()};
    argv_texts.insert(argv_texts.end(), command.args().begin(), command.args().end());
    auto env_texts = command.environment();
    auto argv = process::exec_pointers(argv_texts);
    auto envp = process::exec_pointers(env_texts);
    const std::string cwd = command.working_dir() ? command.working_dir()->string() : std::string();

    auto report = process::make_pipe();
    if (!report) return std::unexpected(report.error());

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(os_error_text(errno));
    if (pid == 0)
        exec_child(fd_.get(), report->write.get(), path->c_str(), argv.data(), envp.data(),
                   cwd.empty() ? nullptr : cwd.c_str());
    if (const int code = process::read_start_failure(*report); code != 0) {
        (void)process::wait_status(pid);
        return std::unexpected(os_error_text(code));
    }
    return Child(pid);
}

std::expected<ExitStatus, std::string> Child::wait() {
    const auto waited = process::wait_status(pid_);
    if (!waited) return std::unexpected(waited.error());
    const int status = *waited;
    if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), std::nullopt};
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    return ExitStatus{1, abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig)};
}

}  // namespace vemlar::pty
