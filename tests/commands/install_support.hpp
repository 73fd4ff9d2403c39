#pragma once
// What the installer tests share: an application that records every page event
// and lets a test wait for one, the events written as one line each, and a
// stand-in "sudo".
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process/fixtures.hpp"
#include "support/recording_app.hpp"

namespace vemlar::test_support {

class WatchedApp : public RecordingApp {
public:
    void emit(std::string_view event, const nlohmann::json& payload) override {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(fmt::format("{} {}", event, payload.dump()));
        }
        changed_.notify_all();
    }

    // Every event so far, "name payload" each, in order.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // Waits until `count` events hold `part`.
    bool wait_for(const std::string& part, std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            std::size_t seen = 0;
            for (const auto& line : lines_) seen += line.find(part) != std::string::npos;
            return seen >= count;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

inline std::string progress(int percent, const std::string& stage) {
    return fmt::format("install://progress {{\"percent\":{},\"stage\":\"{}\"}}", percent, stage);
}
inline std::string output(const std::string& line) {
    return "install://output " + nlohmann::json{{"line", line}}.dump();
}
inline std::string done(bool success) {
    return fmt::format("install://done {{\"success\":{}}}", success ? "true" : "false");
}

// The download's progress events for a body of `pieces` equal pieces, each
// after the one before has been dealt with.
inline std::vector<std::string> download_progress(int pieces, double span) {
    std::vector<std::string> lines;
    for (int i = 1; i <= pieces; ++i)
        lines.push_back(progress(static_cast<int>(static_cast<double>(i) / pieces * span + 5), "Downloading..."));
    return lines;
}

inline std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A "sudo" that answers like the real one: it reads one line from its
// standard input after "-S", and runs the command only if that line is the
// password in `password_file`; otherwise "Sorry, try again." on standard
// error and exit 1. Each call's arguments go to `calls_file`, one per line.
inline void write_standin_sudo(const std::filesystem::path& dir, const std::filesystem::path& password_file,
                               const std::filesystem::path& calls_file) {
    write_script(dir / "sudo",
                 "calls=" + shell_quoted(calls_file.string()) + "\n"
                 "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$calls\"; done\n"
                 "[ \"$1\" = -S ] || { echo 'sudo: a terminal is required to read the password' >&2; exit 1; }\n"
                 "shift; prompt='[sudo] password: '\n"
                 "if [ \"$1\" = -p ]; then prompt=$2; shift 2; fi\n"
                 "printf '%s' \"$prompt\" >&2\n"
                 "IFS= read -r given || given=\n"
                 "if [ \"$given\" != \"$(/bin/cat " + shell_quoted(password_file.string()) + ")\" ]; then\n"
                 "  printf '\\nSorry, try again.\\n' >&2; printf 'sudo: 1 incorrect password attempt\\n' >&2; exit 1\n"
                 "fi\n"
                 "printf '\\n' >&2\n"
                 "exec \"$@\"\n");
}

}  // namespace vemlar::test_support
