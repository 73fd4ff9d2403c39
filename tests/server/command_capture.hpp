#pragma once
// Captures what the process writes to standard output or error while it lives,
// so tests can wait for a diagnostic line.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace vemlar::test_support {

class StreamCapture {
public:
    explicit StreamCapture(int fd) : fd_(fd) {
        std::fflush(nullptr);
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
        saved_ = ::dup(fd_);
        ::dup2(pipe_fds[1], fd_);
        ::close(pipe_fds[1]);
        reader_ = std::thread([this, read_end = pipe_fds[0]] {
            char buffer[4096];
            for (;;) {
                const auto n = ::read(read_end, buffer, sizeof buffer);
                if (n <= 0) break;
                std::lock_guard g(lock_);
                text_.append(buffer, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
            ::close(read_end);
        });
    }
    ~StreamCapture() { stop(); }

    // Gives the stream back and returns everything captured.
    std::string stop() {
        if (saved_ >= 0) {
            std::fflush(nullptr);
            ::dup2(saved_, fd_);  // closes the last write end: the reader sees the end
            ::close(saved_);
            saved_ = -1;
            reader_.join();
        }
        return text();
    }

    bool wait_for(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock g(lock_);
        return changed_.wait_for(g, limit, [&] { return text_.find(needle) != std::string::npos; });
    }
    std::string text() {
        std::lock_guard g(lock_);
        return text_;
    }

private:
    int fd_;
    int saved_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string text_;
};

}  // namespace vemlar::test_support
