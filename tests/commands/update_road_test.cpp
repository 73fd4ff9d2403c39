// The whole road once, for real: the release script packages and signs this
// build at a higher version, a loopback server serves it with its release
// document, and the installed program (sandboxed in a temporary folder, at
// 0.8.1) runs check_for_updates, swaps the new folder in, starts the new
// program and ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/minisign_tool.hpp"
#include "support/run_process.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vemlar::test_support;

// The child processes of this process, whichever of its threads they belong to.
std::set<pid_t> children() {
    std::set<pid_t> pids;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;) pids.insert(pid);
    }
    return pids;
}

// Runs `argv` with its output in `log` and waits for it to end.
int run_logged(std::vector<std::string> argv, const fs::path& log, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    if (posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UpdateRoad, TheProgramUpdatesItselfToASignedHigherReleaseAndTheNewOneStarts) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "the new program needs a display (the suite runs under xvfb-run)";
    ScopedHome home;
    ScopedVariable cache("XDG_CACHE_HOME", (home.root() / "cache").string());
    ScopedVariable config("XDG_CONFIG_HOME", (home.root() / "config").string());
    const fs::path root = make_temp_dir("vemlar-update-road-");
    const MinisignKey key = MinisignKey::make(root);
    HttpServer server;

    // A release of this build at 0.8.2, as scripts/release.sh makes it.
    const fs::path release = root / "release";
    const auto made = run_process({std::string(VEMLAR_SOURCE_DIR) + "/scripts/release.sh", "--no-build",
                                   VEMLAR_BUILD_DIR, key.secret_file.string(), release.string(), server.origin(),
                                   "0.8.2"});
    const std::string release_log = made.out + made.err;
    ASSERT_EQ(made.exit_code, 0) << release_log;
    const std::string name = fmt::format("vemlar-desktop-0.8.2-linux-{}.tar.gz", VEMLAR_ARCH);
    ASSERT_TRUE(fs::exists(release / name)) << release_log;
    EXPECT_TRUE(minisign_accepts(release / name, release / (name + ".minisig"), key.public_file));
    server.on("/channels/stable/latest.json", Reply{"200 OK", {}, {read_file(release / "latest.json")}});
    Reply package{"200 OK", {fmt::format("Content-Length: {}", fs::file_size(release / name))}};
    package.body_file = release / name;
    server.on("/" + name, package);

    // The installed program at 0.8.1, in its own folder.
    const fs::path folder = root / "opt" / "vemlar-desktop";
    fs::create_directories(folder / "bin");
    fs::copy_file(VEMLAR_ROAD_DRIVER, folder / "bin/vemlar-desktop");
    write_file(folder / "bin/wsl.exe", "the old stand-in");

    // Orphans come to this process, so the started program can be found.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    pid_t driver = 0;
    const int exit_code = run_logged({(folder / "bin/vemlar-desktop").string(),
                                      server.origin() + "/channels/stable/latest.json", key.public_base64()},
                                     root / "program.log", driver);
    const std::string log = read_file(root / "program.log");
    const std::set<pid_t> started = children();
    std::vector<std::string> started_as;
    for (pid_t pid : started) {
        std::error_code error;
        const fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), error);
        // A program that has already ended only keeps its name.
        started_as.push_back(error ? read_file(fmt::format("/proc/{}/comm", pid)) : exe.string());
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    for (pid_t pid : started) kill(pid, SIGKILL);
    for (pid_t pid : started) waitpid(pid, nullptr, 0);

    EXPECT_EQ(exit_code, 0) << log;
    EXPECT_TRUE(log.starts_with("version 0.8.1\nevent update://available {\"version\":\"0.8.2\"}\n")) << log;
    EXPECT_NE(log.find("event update://progress {\"percent\":100}\nevent update://ready {}\nexit 0\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("answered"), std::string::npos) << log;

    // The new program started from the swapped folder.
    ASSERT_EQ(started.size(), 1u) << log;
    EXPECT_TRUE(started_as[0] == (folder / "bin/vemlar-desktop").string() || started_as[0] == "vemlar-desktop\n")
        << started_as[0];
    EXPECT_EQ(read_file(folder / "bin/vemlar-desktop"), read_file(VEMLAR_PROGRAM)) << "the package's program";
    EXPECT_EQ(read_file(folder / "bin/wsl.exe"), read_file(fs::path(VEMLAR_PROGRAM).parent_path() / "wsl.exe"));
    EXPECT_TRUE(fs::exists(folder / "share/applications/vemlar-desktop.desktop"));
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(folder.parent_path())) beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"vemlar-desktop"}) << "no staging or old folder is left";
    remove_tree(root);
}

}  // namespace
