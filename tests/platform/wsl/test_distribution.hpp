#pragma once
// A throw-away registry of WSL stand-in distributions for one test, with the
// stand-in first on PATH; tests register sandbox distributions only, never the host.
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include "support/scoped_env.hpp"
#include "wsl/registry.hpp"

namespace vemlar::test_support {

class ScopedWsl {
public:
    // `base` is where the registry folder is made (the system's temporary
    // directory when empty).
    explicit ScopedWsl(std::filesystem::path base = {}) : root_(make_temp_dir("vemlar-wsl-", std::move(base))) {}
    ~ScopedWsl() { remove_tree(root_); }
    ScopedWsl(const ScopedWsl&) = delete;
    ScopedWsl& operator=(const ScopedWsl&) = delete;

    std::filesystem::path registry() const { return root_ / "registry"; }
    static std::filesystem::path wsl_exe() { return std::filesystem::path(VEMLAR_WSL_EXE_DIR) / "wsl.exe"; }

    wsl::Distribution sandbox(const std::string& name) const {
        auto made = wsl::register_distribution(registry(), name, wsl::Kind::Sandbox);
        if (!made) throw std::runtime_error(made.error());
        return *made;
    }

    // The fixture tool at /usr/local/lib/vemlar/bin/vemlar with the link
    // /usr/local/bin/vemlar, as the installer lays the real tool out.
    static void install_fixture(const wsl::Distribution& distribution) {
        namespace fs = std::filesystem;
        const auto bin = distribution.usr_local() / "lib" / "vemlar" / "bin";
        fs::create_directories(bin);
        fs::copy_file(VEMLAR_FIXTURE_TOOL, bin / "vemlar", fs::copy_options::overwrite_existing);
        fs::create_directories(distribution.usr_local() / "bin");
        fs::remove(distribution.usr_local() / "bin" / "vemlar");
        fs::create_symlink("../lib/vemlar/bin/vemlar", distribution.usr_local() / "bin" / "vemlar");
    }

private:
    std::filesystem::path root_;
    ScopedVariable registry_home_{"VEMLAR_WSL_HOME", (root_ / "registry").string()};
    ScopedPath path_{VEMLAR_WSL_EXE_DIR};
};

}  // namespace vemlar::test_support
