// Starting a command on the slave side. The program is large and
// multi-threaded (web views, runtime threads): a fork would copy the page
// tables of all of it only for the child to drop them at exec. The child
// therefore runs vfork-style, on the parent's memory and a small stack of its
// own, while the calling thread waits until it has exec'd or failed.
//
// Sharing memory sets the child's rules: nothing but async-signal-safe calls,
// and no handler of the parent may run in it, so every signal stays blocked
// until every disposition is back at its default.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include <pthread.h>

#include "process/lookup.hpp"
#include "process/spawn_support.hpp"
#include "pty/pty.hpp"

namespace vemlar::pty {
namespace {

constexpr std::size_t CHILD_STACK = 64 * 1024;

// Everything the child needs, built before it starts; `error` is its answer.
struct ChildSetup {
    int slave;
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* cwd;
    int error = 0;
};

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

[[noreturn]] void fail(ChildSetup& setup) {
    setup.error = errno;
    ::_exit(127);
}

int exec_child(void* arg) {
    auto& setup = *static_cast<ChildSetup*>(arg);
    // Dispositions the server set (SIGPIPE ignored, say) must not leak into the command.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::setsid() < 0) fail(setup);
    if (::ioctl(setup.slave, TIOCSCTTY, 0) != 0) fail(setup);
    if (!attach_stdio(setup.slave)) fail(setup);
    if (setup.slave > 2) ::close(setup.slave);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (setup.cwd && ::chdir(setup.cwd) != 0) fail(setup);
    ::execve(setup.path, setup.argv, setup.envp);
    fail(setup);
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
    ChildSetup setup{fd_.get(), path->c_str(), argv.data(), envp.data(), cwd.empty() ? nullptr : cwd.c_str()};
    auto stack = std::make_unique<char[]>(CHILD_STACK);

    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // Returns once the child has exec'd or exited.
    const pid_t pid = ::clone(exec_child, stack.get() + CHILD_STACK, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return std::unexpected(os_error_text(clone_error));
    if (setup.error != 0) {
        (void)process::wait_status(pid);
        return std::unexpected(os_error_text(setup.error));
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
