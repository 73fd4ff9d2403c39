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
