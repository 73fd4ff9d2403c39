#pragma once
// A throw-away HOME and XDG_DATA_HOME for one test, so that nothing touches the
// real user folders.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

namespace vemlar::test_support {

class ScopedHome {
public:
    ScopedHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vemlar-test-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        save("HOME", old_home_);
        save("XDG_DATA_HOME", old_xdg_);
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    }
    ~ScopedHome() {
        restore("HOME", old_home_);
        restore("XDG_DATA_HOME", old_xdg_);
        std::error_code ec;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root_, ec);
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data_home() const { return root_ / "data"; }

private:
    static void save(const char* name, std::optional<std::string>& slot) {
        if (const char* v = std::getenv(name)) slot = v;
    }
    static void restore(const char* name, const std::optional<std::string>& slot) {
        if (slot) ::setenv(name, slot->c_str(), 1);
        else ::unsetenv(name);
    }
    std::filesystem::path root_;
    std::optional<std::string> old_home_, old_xdg_;
};

}  // namespace vemlar::test_support
