#pragma once
// Runs the current test again inside a bwrap sandbox whose /usr/local and /tmp
// are folders of its own, so that code which writes those fixed places of the
// host (the host installer, the beta update, the default temporary folder)
// never touches this machine's. Everything else, the network included, is the
// host's. Use:
//
//   if (!HostSandbox::inside()) {
//       HostSandbox box;
//       box.expect_rerun_passes();
//       ...check box.usr_local() and box.tmp()...
//       return;
//   }
//   ...the test proper, inside...
//
// The test target links vemlar_host_sandbox (tests/CMakeLists.txt), which
// names the checkout's folders: those and TMPDIR stay in sight inside even
// when they lie under /tmp.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_process.hpp"
#include "support/scoped_env.hpp"

#if !defined(VEMLAR_CHECKOUT_SOURCE_DIR) || !defined(VEMLAR_CHECKOUT_BUILD_DIR)
#error "a test that uses HostSandbox links vemlar_host_sandbox"
#endif

namespace vemlar::test_support {

class HostSandbox {
public:
    static bool inside() { return std::getenv("VEMLAR_TEST_IN_SANDBOX") != nullptr; }

    HostSandbox() {
        std::filesystem::create_directories(usr_local());
        std::filesystem::create_directories(tmp());
        std::filesystem::permissions(tmp(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    }
    ~HostSandbox() { remove_tree(root_); }
    HostSandbox(const HostSandbox&) = delete;
    HostSandbox& operator=(const HostSandbox&) = delete;

    std::filesystem::path usr_local() const { return root_ / "usr-local"; }
    std::filesystem::path tmp() const { return root_ / "tmp"; }

    // This test, run again inside the sandbox: its output and exit code.
    ProcessResult rerun() const {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
        std::vector<std::string> line{"bwrap", "--dev-bind", "/", "/", "--bind", usr_local().string(), "/usr/local",
                                      "--bind", tmp().string(), "/tmp"};
        for (const auto& folder : kept_under_tmp()) line.insert(line.end(), {"--bind", folder.string(), folder.string()});
        line.insert(line.end(), {"--setenv", "VEMLAR_TEST_IN_SANDBOX", "1", "--",
                                 std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter});
        return run_process(line);
    }

    void expect_rerun_passes() const {
        const auto result = rerun();
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out << result.err;
    }

    // What the test inside still needs from the host and would lose with the
    // host's /tmp: the checkout (the test program and every other program of the
    // build among it) and TMPDIR, where they lie below /tmp. Each is bound back
    // at its own path, so folders inside one another show the same files.
    static std::vector<std::filesystem::path> kept_under_tmp() {
        std::vector<std::filesystem::path> needed{VEMLAR_CHECKOUT_SOURCE_DIR, VEMLAR_CHECKOUT_BUILD_DIR};
        if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir) needed.emplace_back(tmpdir);
        std::vector<std::filesystem::path> kept;
        for (const auto& folder : needed) {
            std::error_code ec;
            const auto real = std::filesystem::weakly_canonical(std::filesystem::absolute(folder), ec);
            const auto inside_tmp = real.lexically_relative("/tmp");
            if (!ec && !inside_tmp.empty() && inside_tmp != "." && *inside_tmp.begin() != "..") kept.push_back(real);
        }
        return kept;
    }

private:
    std::filesystem::path root_ = make_temp_dir("vemlar-host-box-");
};

}  // namespace vemlar::test_support
