#pragma once
// Reads a terminal's output on a thread of its own so a test can wait for what
// it expects with an upper bound: a fault fails the test instead of hanging it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pty/pty.hpp"

namespace vemlar::test_support {

class OutputCollector {
public:
    explicit OutputCollector(std::unique_ptr<pty::PtyReader> reader) : state_(std::make_shared<State>()) {
        // Detached: if the output never ends the thread stays blocked, and the
        // test has already failed by its deadline.
        std::thread([state = state_, reader = std::move(reader)] {
            std::byte buffer[4096];
            for (;;) {
                auto n = reader->read(buffer);
                std::lock_guard g(state->lock);
                if (!n || *n == 0) {
                    state->ended = true;
                    if (!n) state->error = n.error();
                    state->changed.notify_all();
                    return;
                }
                state->text.append(reinterpret_cast<const char*>(buffer), *n);
                state->changed.notify_all();
            }
        }).detach();
    }

    // True once `needle` has appeared in the output.
    bool wait_for(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock g(state_->lock);
        return state_->changed.wait_for(g, limit, [&] { return state_->text.find(needle) != std::string::npos; });
    }

    // True once the output has ended.
    bool wait_end(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock g(state_->lock);
        return state_->changed.wait_for(g, limit, [&] { return state_->ended; });
    }

    std::string text() const {
        std::lock_guard g(state_->lock);
        return state_->text;
    }
    std::string error() const {
        std::lock_guard g(state_->lock);
        return state_->error;
    }

private:
    struct State {
        mutable std::mutex lock;
        std::condition_variable changed;
        std::string text;
        std::string error;
        bool ended = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace vemlar::test_support
