/*
 * Wraps the pipe, exec and wait calls around starting a child; the pipe is close-on-exec, so a
 * successful exec ends the parent's read with no bytes, while a failed start delivers an errno.
 */
#include "process/spawn_support.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system/os_error.hpp"

namespace vemlar::process {

std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system::last_os_error());
    return Pipe{system::Fd(fds[0]), system::Fd(fds[1])};
}

std::vector<char*> exec_pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    // These point into the strings themselves, so `texts` must stay alive and unchanged while the
    // result is in use.
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

std::expected<int, std::string> wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::unexpected(system::last_os_error());
    return status;
}

void report_start_failure(int fd) {
    const int code = errno;
    [[maybe_unused]] auto ignored = ::write(fd, &code, sizeof code);
    ::_exit(127);
}

int read_start_failure(Pipe& report) {
    // While this process still holds a write end, the read below could not reach end of file.
    report.write.reset();
    int code = 0;
    ssize_t n;
    while ((n = ::read(report.read.get(), &code, sizeof code)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof code) ? code : 0;
}

}  // namespace vemlar::process
