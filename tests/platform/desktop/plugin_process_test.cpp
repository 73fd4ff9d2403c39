// The process and updater plugins in a process of their own: the page's exit
// code becomes the program's, a restart leaves a new process running the same
// program with the same arguments, and an installed update replaces the
// program's folder and starts the new program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/minisign_tool.hpp"
#include "support/scoped_env.hpp"
#include "support/tgz.hpp"
#include "updater/release.hpp"

namespace {

namespace fs = std::filesystem;

// Starts `argv`, its output into `log` when one is given.
pid_t start(std::vector<std::string> argv, const fs::path& log = {}) {
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!log.empty()) posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

int exit_status(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessPlugin, ExitEndsTheProgramWithThePagesCode) {
    for (int code : {0, 3, 42, 255}) {
        const pid_t driver = start({PLUGIN_DRIVER, "exit", std::to_string(code)});
        ASSERT_GT(driver, 0);
        EXPECT_EQ(exit_status(driver), code);
    }
}

TEST(ProcessPlugin, RestartStartsTheProgramAnewAndEndsThisOne) {
    const fs::path folder = vemlar::test_support::make_temp_dir("vemlar-restart-");
    const fs::path journal = folder / "starts";
    // The new program is nobody's child once this one ends: it comes to us.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const pid_t driver = start({PLUGIN_DRIVER, "restart", journal.string()});
    ASSERT_GT(driver, 0);
    EXPECT_EQ(exit_status(driver), 0);
    int status = 0;
    const pid_t restarted = waitpid(-1, &status, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_GT(restarted, 0) << "a new process started";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "it ran the same program with the same arguments";

    std::vector<pid_t> starts;
    std::ifstream in(journal);
    for (pid_t pid; in >> pid;) starts.push_back(pid);
    EXPECT_EQ(starts, (std::vector<pid_t>{driver, restarted}));
    vemlar::test_support::remove_tree(folder);
}

// The page's whole update road inside a throw-away program folder: the
// installed program (at 0.8.1) checks, downloads with progress on its channel,
// verifies and installs a signed 0.9.0 from a loopback server, and ends; the
// new program starts from the same place.
TEST(UpdaterPlugin, DownloadAndInstallReplacesTheProgramAndStartsTheNewOne) {
    using namespace vemlar::test_support;
    const fs::path root = make_temp_dir("vemlar-updater-plugin-");
    const fs::path folder = root / "opt" / "vemlar-desktop";
    fs::create_directories(folder / "bin");
    fs::copy_file(PLUGIN_DRIVER, folder / "bin/vemlar-desktop");
    const fs::path marker = root / "new-program-started";
    ScopedVariable where("UPDATE_MARKER", marker.string());

    const std::string new_program = "#!/bin/sh\necho \"$0\" >\"$UPDATE_MARKER\"\n";
    const std::string package = make_tgz({{TarEntry::folder, "vemlar-desktop", "", 0755},
                                          {TarEntry::folder, "vemlar-desktop/bin", "", 0755},
                                          {TarEntry::file, "vemlar-desktop/bin/vemlar-desktop", new_program, 0755}},
                                         root / "package.tar.gz");
    const MinisignKey key = MinisignKey::make(root);
    HttpServer server;
    const std::string entry = "linux-" + vemlar::updater::Target::this_build("tgz").arch + "-tgz";
    server.on("/latest.json",
              Reply{"200 OK",
                    {},
                    {nlohmann::json{{"version", "0.9.0"},
                                    {"platforms",
                                     {{entry,
                                       {{"url", server.origin() + "/package.tar.gz"},
                                        {"signature", base64(key.sign(root / "package.tar.gz"))}}}}}}
                         .dump()}});
    Reply reply{"200 OK", {fmt::format("Content-Length: {}", package.size())}, {package}};
    server.on("/package.tar.gz", reply);

    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const pid_t driver = start({(folder / "bin/vemlar-desktop").string(), "update", server.origin() + "/latest.json",
                                key.public_base64()},
                               root / "driver.log");
    ASSERT_GT(driver, 0);
    const int code = exit_status(driver);
    int status = 0;
    const pid_t started = waitpid(-1, &status, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    const std::string log = read_file(root / "driver.log");

    EXPECT_EQ(code, 0) << log;
    EXPECT_NE(log.find(fmt::format(R"("vemlar://channel/1", {{"data":{{"contentLength":{}}},"event":"Started"}})",
                                   package.size())),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(R"("vemlar://channel/1", {"event":"Finished"})"), std::string::npos) << log;
    ASSERT_GT(started, 0) << "the new program started";
    EXPECT_EQ(read_file(marker), (folder / "bin/vemlar-desktop").string() + "\n");
    EXPECT_EQ(read_file(folder / "bin/vemlar-desktop"), new_program);
    remove_tree(root);
}

}  // namespace
