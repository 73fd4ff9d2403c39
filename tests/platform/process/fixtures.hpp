#pragma once
// Helpers for tests that start real programs: a throw-away folder, small
// executable scripts, and a named pipe through which a started program reports
// back, so a test waits for the report itself instead of for time to pass.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace vemlar::test_support {

class TempDir {
public:
    TempDir() : path_(make_temp_dir("vemlar-proc-")) {}
    ~TempDir() { remove_tree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// `text` as one word of a /bin/sh script, whatever characters it holds: a
// folder's name may carry blanks, quotes or non-ASCII letters.
inline std::string shell_quoted(std::string_view text) {
    std::string word = "'";
    for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// An executable /bin/sh script with `body` after the interpreter line.
inline std::filesystem::path write_script(const std::filesystem::path& file, std::string_view body) {
    write_file(file, std::string("#!/bin/sh\n") + std::string(body));
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
}

// Splits NUL-terminated fields, as `printf '%s\0' "$@"` writes them.
inline std::vector<std::string> split_nul_fields(std::string_view bytes) {
    std::vector<std::string> fields;
    while (!bytes.empty()) {
        const auto end = bytes.find('\0');
        fields.emplace_back(bytes.substr(0, end));
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + 1);
    }
    return fields;
}

// A named pipe the test reads while a started program writes to it.
class ReportPipe {
public:
    explicit ReportPipe(std::filesystem::path path) : path_(std::move(path)) {
        ::mkfifo(path_.c_str(), 0600);
        // Opened without blocking; until a writer has come, poll reports nothing.
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~ReportPipe() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReportPipe(const ReportPipe&) = delete;
    ReportPipe& operator=(const ReportPipe&) = delete;
    const std::filesystem::path& path() const { return path_; }

    // Everything a writer sent, once it has closed the pipe; empty when no
    // writer came and went within `bound`.
    std::optional<std::string> read_all(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::string text;
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0) return text;
        }
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace vemlar::test_support
