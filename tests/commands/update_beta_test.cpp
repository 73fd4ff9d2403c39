// The beta update starts the host's /usr/local/bin/vemlar: every test here runs
// again inside a sandbox with a /usr/local of its own.
#include "commands/update_beta.hpp"

#include <gtest/gtest.h>

#include "commands/install_support.hpp"
#include "support/host_sandbox.hpp"

namespace vemlar::commands {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using Lines = std::vector<std::string>;

const std::string RUNNING = output("Running: vemlar update beta");

TEST(UpdateVemlarBeta, ReportsTheToolsLinesAfterItsExitThenTheOutcome) {
    // Outside the sandbox this test only starts itself again inside one and passes if that run
    // does; the checks below run in the inner one.
    if (!HostSandbox::inside()) {
        HostSandbox box;
        box.expect_rerun_passes();
        return;
    }
    fs::create_directories("/usr/local/bin");
    struct Case {
        std::string name;
        std::string script;
        Lines events;
        std::optional<std::string> error;
    };
    // Standard output comes first whatever the order of writing, and keeps its empty lines;
    // standard error follows and loses them. An event keeps a line's leading blanks, but the
    // returned error is trimmed: "  no network" is sent as it is and returned as "no network".
    // With nothing on standard error the message ends after the colon and blank. The byte 0xFF is
    // not valid UTF-8 and becomes U+FFFD.
    const std::vector<Case> cases{
        {"three lines, the second empty", "printf 'one\\n\\nthree\\n'",
         {RUNNING, output("one"), output(""), output("three"), done(true)}, std::nullopt},
        {"the same on standard error", "printf 'one\\n\\nthree\\n' >&2",
         {RUNNING, output("one"), output("three"), done(true)}, std::nullopt},
        {"CR LF line ends", "printf 'a\\r\\nb\\r\\n'", {RUNNING, output("a"), output("b"), done(true)}, std::nullopt},
        {"a last line without a line feed, output first", "printf 'e1\\n' >&2; printf 'o1\\no2'",
         {RUNNING, output("o1"), output("o2"), output("e1"), done(true)}, std::nullopt},
        {"nothing at all", "true", {RUNNING, done(true)}, std::nullopt},
        {"exit 3, nothing said", "exit 3", {RUNNING, done(false)}, "vemlar update beta failed: "},
        {"exit 1 with reasons", "echo progress; printf '  no network\\n\\n' >&2; exit 1",
         {RUNNING, output("progress"), output("  no network"), done(false)}, "vemlar update beta failed: no network"},
        {"invalid UTF-8", "printf 'a\\377b\\n'", {RUNNING, output("a\xEF\xBF\xBD" "b"), done(true)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script checks its arguments first: a wrong call exits with 9 and an extra line,
        // which no case expects.
        write_script("/usr/local/bin/vemlar",
                     "[ \"$*\" = 'update beta' ] || { echo \"wrong arguments: $*\" >&2; exit 9; }\n" + c.script + "\n");
        auto app = std::make_shared<WatchedApp>();
        auto result = update_vemlar_beta(desktop::AppHandle(app));
        EXPECT_EQ(app->lines(), c.events);
        if (c.error) EXPECT_EQ(result.error(), *c.error);
        else EXPECT_TRUE(result) << result.error();
    }
}

TEST(UpdateVemlarBeta, WithoutTheToolNothingRuns) {
    if (!HostSandbox::inside()) {
        HostSandbox box;
        box.expect_rerun_passes();
        return;
    }
    auto app = std::make_shared<WatchedApp>();
    auto result = update_vemlar_beta(desktop::AppHandle(app));
    EXPECT_EQ(result.error(), "Failed to run vemlar update beta: No such file or directory (os error 2)");
    // The "Running" line is sent before the start is tried. A tool that can't be started gives no
    // "done" event, unlike one that runs and fails.
    EXPECT_EQ(app->lines(), Lines{RUNNING});
}

}  // namespace
}  // namespace vemlar::commands
