#pragma once
// A command started in a pseudo-terminal, waited for once.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace vemlar::pty {

struct ExitStatus {
    int code = 0;
    // The name of the signal that ended the command, when one did.
    std::optional<std::string> signal;
    bool success() const { return code == 0 && !signal; }
};

class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&& other) noexcept {
        pid_ = std::exchange(other.pid_, -1);
        return *this;
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child let go without a wait is not stopped; the kernel keeps its exit
    // status until the process ends.
    ~Child() = default;

    pid_t pid() const { return pid_; }
    // Blocks until the command has ended.
    std::expected<ExitStatus, std::string> wait();

private:
    pid_t pid_;
};

}  // namespace vemlar::pty
