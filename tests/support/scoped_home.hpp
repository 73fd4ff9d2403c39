#pragma once
// A throw-away HOME and XDG_DATA_HOME for one test, so that nothing touches the
// real user folders.
#include <filesystem>

#include "support/scoped_env.hpp"

namespace vemlar::test_support {

class ScopedHome {
public:
    ScopedHome() = default;
    ~ScopedHome() { remove_tree(root_); }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data_home() const { return root_ / "data"; }

private:
    std::filesystem::path root_ = make_temp_dir("vemlar-test-");
    ScopedVariable home_{"HOME", root_.string()};
    ScopedVariable data_home_{"XDG_DATA_HOME", (root_ / "data").string()};
};

}  // namespace vemlar::test_support
