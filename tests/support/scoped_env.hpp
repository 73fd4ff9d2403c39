#pragma once
// Scoped changes of the process environment and throw-away folders for tests.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

namespace vemlar::test_support {

// Sets one environment variable and puts the earlier value (or its absence)
// back when the scope ends.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // Removes the variable for the scope.
    ScopedVariable(const char* name, std::nullopt_t) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

    const std::optional<std::string>& old_value() const { return old_; }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Puts a folder in front of PATH (or makes it the whole PATH) for one test.
class ScopedPath {
public:
    explicit ScopedPath(const std::filesystem::path& dir, bool alone = false) : path_("PATH", value(dir, alone)) {}

private:
    static std::string value(const std::filesystem::path& dir, bool alone) {
        const char* old = std::getenv("PATH");
        return alone || !old ? dir.string() : dir.string() + ":" + old;
    }
    ScopedVariable path_;
};

// A fresh folder "<base>/<prefix>XXXXXX" (base: the system's temporary folder).
inline std::filesystem::path make_temp_dir(const std::string& prefix, std::filesystem::path base = {}) {
    if (base.empty()) base = std::filesystem::temp_directory_path();
    std::string pattern = (base / (prefix + "XXXXXX")).string();
    return ::mkdtemp(pattern.data());
}

// Removes a folder and everything in it, even folders a test made unreadable.
inline void remove_tree(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root, ec);
}

}  // namespace vemlar::test_support
