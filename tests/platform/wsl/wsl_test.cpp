#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/pty/output_collector.hpp"
#include "support/run_process.hpp"
#include "platform/wsl/test_distribution.hpp"
#include "pty/pty.hpp"
#include "support/files.hpp"
#include "support/scoped_home.hpp"
#include "wsl/launch.hpp"

namespace vemlar::wsl {
namespace {

namespace fs = std::filesystem;
using test_support::run_process;
using test_support::ScopedWsl;

using test_support::read_file;

// The command is appended word by word without quoting, so "Box" with {"true"} gives wsl.exe -d
// Box -- true. Spaces and empty words stay separate arguments.
std::vector<std::string> in_distribution(const std::string& name, std::vector<std::string> command) {
    std::vector<std::string> line = {"wsl.exe", "-d", name, "--"};
    line.insert(line.end(), command.begin(), command.end());
    return line;
}

TEST(WslCommandLine, ParsesExactlyTheLinesCallersUse) {
    using Action = Invocation::Action;
    struct Case {
        std::vector<std::string> args;
        Action action;
        std::string distribution;
        bool as_root;
        std::vector<std::string> command;
    };
    // The first "--" ends the options and later ones belong to the command, as in "p -- -d". An
    // empty name still parses as a shell request; it is turned down when the distribution is
    // looked up. A "--" with nothing after it, or a user without a command, is a usage error.
    const std::vector<Case> cases = {
        {{"--list", "--quiet"}, Action::List, "", false, {}},
        {{"-d", "Ubuntu"}, Action::Shell, "Ubuntu", false, {}},
        {{"-d", ""}, Action::Shell, "", false, {}},
        {{"-d", "Ubuntu", "--", "uname", "-m"}, Action::Run, "Ubuntu", false, {"uname", "-m"}},
        {{"-d", "U", "--", "p", "--", "-d"}, Action::Run, "U", false, {"p", "--", "-d"}},
        {{"-d", "U", "--user", "root", "--", "bash", "-c", "id -u"}, Action::Run, "U", true, {"bash", "-c", "id -u"}},
        {{"--list"}, Action::Usage, "", false, {}},
        {{"--quiet", "--list"}, Action::Usage, "", false, {}},
        {{"-d"}, Action::Usage, "", false, {}},
        {{"-d", "U", "--"}, Action::Usage, "U", false, {}},
        {{"-d", "U", "uname"}, Action::Usage, "U", false, {}},
        {{"-d", "U", "--user", "root"}, Action::Usage, "U", true, {}},
        {{}, Action::Usage, "", false, {}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_command_line(c.args);
        EXPECT_EQ(parsed.action, c.action) << testing::PrintToString(c.args);
        // For a usage error just the action is compared. The other fields may hold whatever was
        // read before parsing stopped, so the values in those rows are not checked.
        if (c.action == Action::Usage) continue;
        EXPECT_EQ(parsed.distribution, c.distribution);
        EXPECT_EQ(parsed.as_root, c.as_root);
        EXPECT_EQ(parsed.command, c.command);
    }
}

TEST(WslStandIn, ListsDistributionsAsUtf16WithCrLf) {
    ScopedWsl wsl;
    // The literal for the third name is split because "b" is a hex digit and would be read as part
    // of the escape before it.
    for (const char* name : {"Ubuntu", "Debian-12", "\xC3\x9C" "ber", "\xF0\x9F\x90\xA7"}) wsl.sandbox(name);
    // A bare folder in the registry has not been registered and must stay out of the listing.
    fs::create_directories(wsl.registry() / "not-a-distribution");
    const auto result = run_process({"wsl.exe", "--list", "--quiet"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The length is passed because the text is full of zero bytes, which would end a plain C
    // string. It adds up as 22 + 16 + 12 + 8 = 58 bytes, two per UTF-16 unit with CR and LF
    // included. The penguin lies beyond the 16-bit range and takes two units, D83D and DC27, low
    // byte first. Names come out sorted, not in the order of registration, and no byte order mark
    // precedes them.
    const std::string expected("D\0e\0b\0i\0a\0n\0-\0" "1\0" "2\0\r\0\n\0"
                               "U\0b\0u\0n\0t\0u\0\r\0\n\0"
                               "\xDC\0b\0e\0r\0\r\0\n\0"
                               "\x3D\xD8\x27\xDC\r\0\n\0",
                               58);
    EXPECT_EQ(result.out, expected);
}

TEST(WslStandIn, ListingFailsWithoutARegistry) {
    ScopedWsl wsl;
    ::setenv("VEMLAR_WSL_HOME", (wsl.registry() / "missing").c_str(), 1);
    // The variable now names a folder that was not created. That has to fail, unlike the empty
    // registry in the next test, so that callers can tell "no WSL" from "no distributions".
    const auto result = run_process({"wsl.exe", "--list", "--quiet"});
    EXPECT_NE(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
}

TEST(WslStandIn, EmptyRegistryListsNothing) {
    ScopedWsl wsl;
    // ScopedWsl makes just the folder above the registry, so a test that registers nothing has to
    // create the registry itself.
    fs::create_directories(wsl.registry());
    const auto result = run_process({"wsl.exe", "--list", "--quiet"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
}

TEST(WslStandIn, RunsProgramsWithExactArgumentsAndExitCodes) {
    ScopedWsl wsl;
    wsl.sandbox("Box");
    struct Case {
        std::vector<std::string> command;
        int exit_code;
        std::string out;
        std::string err;
    };
    // printf repeats its format for each argument, so the brackets show where every one begins and
    // ends: the empty one survives, $HOME is not expanded and the trailing "--" is kept. Codes 127
    // and 255 must come through unchanged even though shells and launchers often give them a
    // meaning of their own.
    const std::vector<Case> cases = {
        {{"printf", "[%s]", "a b", "", "c'd", "$HOME", "--"}, 0, "[a b][][c'd][$HOME][--]", ""},
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
        {{"sh", "-c", "exit 127"}, 127, "", ""},
        {{"sh", "-c", "exit 255"}, 255, "", ""},
        {{"true"}, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.command));
        const auto result = run_process(in_distribution("Box", c.command));
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST(WslStandIn, StandardInputReachesTheProgram) {
    ScopedWsl wsl;
    wsl.sandbox("Box");
    const auto result = run_process(in_distribution("Box", {"tr", "a-z", "A-Z"}), "shout\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "SHOUT\n");
}

TEST(WslStandIn, MissingDistributionOrProgramIsNotSuccess) {
    ScopedWsl wsl;
    wsl.sandbox("Box");
    struct Case {
        std::vector<std::string> line;
        std::string err_part;
    };
    // Names match by exact case, so "box" is not "Box". Joined to the registry path, "../registry"
    // would lead back to an existing folder, so mere existence is not enough for a name to be
    // accepted. The tool is missing from Box because no fixture was installed there.
    const std::vector<Case> cases = {
        {{"wsl.exe", "-d", "Nope", "--", "true"}, "there is no distribution named 'Nope'"},
        {{"wsl.exe", "-d", "box", "--", "true"}, "there is no distribution named 'box'"},
        {{"wsl.exe", "-d", "../registry", "--", "true"}, "there is no distribution named '../registry'"},
        {{"wsl.exe", "-d", "", "--", "true"}, "there is no distribution named ''"},
        {{"wsl.exe", "-d", "Nope"}, "there is no distribution named 'Nope'"},
        {{"wsl.exe", "-d", "Box", "--", "/usr/local/bin/vemlar", "--version"}, "vemlar"},
        {{"wsl.exe", "-d", "Box", "--", "no-such-program-anywhere"}, "no-such-program-anywhere"},
        {{"wsl.exe", "--status"}, "usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        const auto result = run_process(c.line);
        EXPECT_NE(result.exit_code, 0);
        EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
    }
}

TEST(WslStandIn, SandboxHasItsOwnUsrLocalAndTmpAndSeesTheHostUnderMnt) {
    ScopedWsl wsl;
    const auto box = wsl.sandbox("Box");
    // In the host's own /tmp, whatever TMPDIR says: that is the folder the sandbox replaces.
    const fs::path host_folder = test_support::make_temp_dir("vemlar-wsl-host-", "/tmp");
    const auto host_file = host_folder / "host-file";
    std::ofstream(host_file) << "from the host";
    // The process id keeps the name apart from files of other runs, which matters for the checks
    // on the host's own folders below.
    const auto marker = "vemlar-wsl-marker-" + std::to_string(::getpid());
    // The names travel as arguments, never as shell text.
    const std::string script = "echo inside > \"/usr/local/$1\" && echo inside > \"/tmp/$1\" && cat \"/mnt$2\" && "
                               "test ! -e \"$2\" && test -d /mnt/usr/bin && echo discarded > /dev/null";
    // The word after the script becomes $0, so the marker is $1 and the host path $2. The script's
    // "test ! -e" proves that the host file is hidden at its own path, while "/mnt" in front of
    // that path reaches it.
    const auto result = run_process(in_distribution("Box", {"sh", "-c", script, "sh", marker, host_file.string()}));
    // Removed before the assertion, which leaves the test at once on failure and would leave the
    // folder behind.
    test_support::remove_tree(host_folder);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "from the host");
    EXPECT_EQ(read_file(box.usr_local() / marker), "inside\n");
    EXPECT_EQ(read_file(box.tmp() / marker), "inside\n");
    EXPECT_FALSE(fs::exists(fs::path("/usr/local") / marker));
    EXPECT_FALSE(fs::exists(fs::path("/tmp") / marker));
}

// The host kind shows the host's files under /mnt too, so a host path handed
// over in that form opens in every distribution alike.
TEST(WslStandIn, HostDistributionSeesTheHostUnderMntAsWell) {
    ScopedWsl wsl;
    ASSERT_TRUE(wsl::register_distribution(wsl.registry(), "Here", wsl::Kind::Host));
    test_support::ScopedHome home;
    const auto host_file = home.root() / "host-file";
    std::ofstream(host_file) << "same file";
    // cat reads the file twice, under /mnt and at its plain path. The file has no newline, so the
    // two copies run together in the expected output.
    const auto result =
        run_process(in_distribution("Here", {"sh", "-c", "cat \"/mnt$1\" \"$1\"", "sh", host_file.string()}));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "same filesame file");
}

TEST(WslStandIn, TwoSandboxesDoNotShareUsrLocal) {
    ScopedWsl wsl;
    // Both distributions live in one registry and the tool goes into the first alone, so a shared
    // /usr/local would let the second find it too.
    ScopedWsl::install_fixture(wsl.sandbox("WithTool"));
    wsl.sandbox("Bare");
    const auto with_tool = run_process(in_distribution("WithTool", {"/usr/local/bin/vemlar", "--version"}));
    EXPECT_EQ(with_tool.exit_code, 0) << with_tool.err;
    EXPECT_EQ(with_tool.out, "1.2.3-fixture\n");
    const auto bare = run_process(in_distribution("Bare", {"/usr/local/bin/vemlar", "--version"}));
    EXPECT_NE(bare.exit_code, 0);
}

TEST(WslStandIn, RunsScriptsAsRoot) {
    ScopedWsl wsl;
    wsl.sandbox("Box");
    const auto result =
        run_process({"wsl.exe", "-d", "Box", "--user", "root", "--", "bash", "-c", "id -u; mkdir -p /usr/local/lib/x"});
    // mkdir runs last and decides the exit code, so zero shows that root could write to
    // /usr/local; the user id is checked through the output.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "0\n");
}

TEST(WslStandIn, InteractiveShellRunsInATerminalUntilLeft) {
    ScopedWsl wsl;
    wsl.sandbox("Box");
    auto pair = pty::open_pty(pty::PtySize{});
    ASSERT_TRUE(pair);
    auto child = pair->slave.spawn_command(pty::CommandBuilder("wsl.exe").arg("-d").arg("Box"));
    ASSERT_TRUE(child) << child.error();
    { pty::SlavePty drop = std::move(pair->slave); }
    // This process gave up its own slave end just above. While it stayed open here, the master
    // would not report the end of output after the shell leaves, and wait_end would not succeed.
    auto reader = pair->master.try_clone_reader();
    auto writer = pair->master.take_writer();
    ASSERT_TRUE(reader && writer);
    test_support::OutputCollector output(std::move(*reader));
    // A terminal echoes what is typed, so the awaited text must not occur in the keys themselves.
    // The echo shows "$((6*7))x"; "42x" can come only from the shell working out the sum.
    const std::string keys = "touch /tmp/shell-was-here; echo $((6*7))x; exit 5\n";
    ASSERT_TRUE((*writer)->write_all(std::as_bytes(std::span(keys))));
    ASSERT_TRUE(output.wait_for("42x")) << output.text();
    ASSERT_TRUE(output.wait_end());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 5);
    EXPECT_TRUE(fs::exists(wsl.registry() / "Box" / "tmp" / "shell-was-here"));
}

TEST(WslStandIn, FixtureToolAnswersTheToolCommandLines) {
    ScopedWsl wsl;
    const auto box = wsl.sandbox("Box");
    ScopedWsl::install_fixture(box);
    std::ofstream(box.tmp() / "init.jsonc") << "[]";
    // The fixture looks for --includeSensitive in the last argument alone, so it has to stay at
    // the end. Input comes from a pipe and is not echoed, which is why "Saved demo" follows the
    // prompt on the same line.
    const auto init = run_process(in_distribution("Box", {"/usr/local/bin/vemlar", "init", "-p", "/tmp/init.jsonc",
                                                          "--skipBanner", "--includeSensitive"}),
                                  "demo\n");
    EXPECT_EQ(init.exit_code, 0);
    EXPECT_EQ(init.out, "Project name: Saved demo\n");
    EXPECT_EQ(read_file(box.tmp() / "init.jsonc"), "{\n  \"name\": \"demo\",\n  \"sensitive\": true\n}");

    // The fixture reads the whole file before acting on it, so rewriting the file to "done" does
    // not lose the exit code that is applied afterwards.
    std::ofstream(box.tmp() / "run.jsonc") << R"({"prompt": "Go? ", "rewrite": "done", "exitCode": 7})";
    const auto other = run_process(in_distribution("Box", {"/usr/local/bin/vemlar", "refresh", "a", "-p", "/tmp/run.jsonc"}),
                                   "yes\n");
    EXPECT_EQ(other.exit_code, 7);
    EXPECT_EQ(other.out, "args:[refresh][a][-p][/tmp/run.jsonc]\nGo? got yes\n");
    EXPECT_EQ(read_file(box.tmp() / "run.jsonc"), "done");

    const auto update = run_process(in_distribution("Box", {"/usr/local/bin/vemlar", "update", "beta"}));
    EXPECT_EQ(update.exit_code, 0);
    EXPECT_FALSE(update.out.empty());
}

}  // namespace
}  // namespace vemlar::wsl
