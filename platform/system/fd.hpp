/*
 * Ties a descriptor to one move-only object, with -1 meaning none; a move empties its source
 * through `release`, so a single owner closes it.
 */
#pragma once
// An owned file descriptor, closed when its owner ends.
#include <utility>

#include <unistd.h>

namespace vemlar::system {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        // Without this check a self-move would close the descriptor and leave -1.
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace vemlar::system
