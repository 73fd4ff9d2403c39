/*
 * Starts real programs through run_captured and spawn_detached and checks what comes back:
 * arguments, exit codes, output bytes and error texts. Captured programs are mostly /bin/sh
 * one-liners that answer on their output streams. The detached one has no captured output, so it
 * reports through a named pipe and is held at a second pipe while the test looks at its process.
 * Several tests change PATH or other variables of the test process, which the started programs
 * inherit, so they must not overlap with others in the same process.
 */
#include "process/command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include "platform/process/fixtures.hpp"

namespace vemlar::process {
namespace {

using test_support::read_file;
using test_support::ReportPipe;
using test_support::ScopedPath;
using test_support::split_nul_fields;
using test_support::TempDir;
using test_support::write_script;

// Echoes each argument NUL-terminated on standard output.
Command echo_args(std::vector<std::string> args) {
    // The trailing "sh" fills $0, so the first real argument lands in $1 instead of being
    // swallowed. The test on $# is needed because printf without arguments still prints its format
    // once, which would look like one empty argument.
    std::vector<std::string> full{"-c", "[ $# -eq 0 ] || printf '%s\\0' \"$@\"", "sh"};
    full.insert(full.end(), args.begin(), args.end());
    return Command{"/bin/sh", std::move(full)};
}

TEST(RunCaptured, PassesEveryArgumentApartAndUnchanged) {
    // No arguments and one empty argument must stay distinct: the first prints nothing, the second
    // a single NUL, which splits into one empty field.
    const std::vector<std::vector<std::string>> cases{
        {},
        {""},
        {"-d", "", "--", "/usr/local/bin/vemlar", "--version"},
        {"two words", "  padded  ", "tab\there", "new\nline"},
        {"\"quoted\"", "'single'", "back\\slash", "$HOME", "*", "; rm -rf /", "`id`"},
        {"Start-Process powershell -Verb RunAs -ArgumentList '-NoExit', 'wsl --install'"},
        {"Übung", "日本語", "\xF0\x9F\x98\x80"},
    };
    for (const auto& args : cases) {
        auto out = run_captured(echo_args(args));
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->exit_code, 0);
        std::vector<std::string> seen = split_nul_fields(out->stdout_bytes);
        EXPECT_EQ(seen, args);
    }
}

TEST(RunCaptured, ReportsExitCodesAndSignals) {
    struct Case {
        std::string script;
        // Empty when a signal ended the program, as there is no exit code to report then.
        std::optional<int> code;
        bool success;
    };
    // In the kill cases $$ is the shell itself, so the started program dies by the signal. 255 is
    // the largest status a program can exit with.
    const std::vector<Case> cases{
        {"exit 0", 0, true},
        {"exit 1", 1, false},
        {"exit 42", 42, false},
        {"exit 255", 255, false},
        {"kill -TERM $$", std::nullopt, false},
        {"kill -KILL $$", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto out = run_captured(Command{"/bin/sh", {"-c", c.script}});
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->exit_code, c.code) << c.script;
        EXPECT_EQ(out->success(), c.success) << c.script;
    }
}

TEST(RunCaptured, KeepsTheTwoStreamsApartAndByteExact) {
    // The exit code of 3 also shows that a failed program's output is still handed over.
    auto out = run_captured(Command{"/bin/sh", {"-c", "printf 'out\\000\\377\\r\\n'; printf 'err\\001' >&2; exit 3"}});
    ASSERT_TRUE(out) << out.error();
    // The length is given because a NUL sits inside: without it the string would stop after "out".
    // The bytes are three letters, NUL, 0xFF, CR and LF, which makes 7.
    EXPECT_EQ(out->stdout_bytes, std::string("out\0\xFF\r\n", 7));
    EXPECT_EQ(out->stderr_bytes, std::string("err\x01", 4));
    EXPECT_EQ(out->exit_code, 3);
}

TEST(RunCaptured, ReadsBothStreamsAtOnceSoNeitherPipeCanBlock) {
    // Far more than a pipe holds, written to standard error first: a reader
    // that waited for standard output to end would never see either end.
    // `timeout` turns such a stall into a failed run instead of a hang.
    const char* script =
        "head -c 3000000 /dev/zero | tr '\\000' e >&2; head -c 2000000 /dev/zero | tr '\\000' o; "
        "head -c 1000000 /dev/zero | tr '\\000' E >&2";
    // When its limit expires, `timeout` exits with 124, so the check for exit code 0 below catches
    // a stall.
    auto out = run_captured(Command{"/usr/bin/timeout", {"60", "/bin/sh", "-c", script}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0);
    // Compared as counts so that a failure does not print megabytes.
    const auto& err = out->stderr_bytes;
    EXPECT_EQ(out->stdout_bytes.size(), 2000000u);
    EXPECT_EQ(std::count(out->stdout_bytes.begin(), out->stdout_bytes.end(), 'o'), 2000000);
    // 3000000 bytes of 'e' plus 1000000 of 'E'. Asserted because the counts below step 3000000
    // bytes into the buffer, which a shorter one would not have.
    ASSERT_EQ(err.size(), 4000000u);
    EXPECT_EQ(std::count(err.begin(), err.begin() + 3000000, 'e'), 3000000);
    EXPECT_EQ(std::count(err.begin() + 3000000, err.end(), 'E'), 1000000);
}

TEST(RunCaptured, GivesTheProgramNoInputToWaitFor) {
    // Without arguments cat copies its standard input until that ends, so a quick exit with 0
    // means the input was at its end from the start.
    auto out = run_captured(Command{"/usr/bin/timeout", {"60", "/bin/cat"}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->stdout_bytes, "");
}

TEST(RunCaptured, TheNoWindowFlagChangesNothing) {
    auto plain = echo_args({"a", "b c"});
    // A copy, so the two runs differ in the flag alone.
    auto flagged = plain;
    flagged.creation_flags = CREATE_NO_WINDOW;
    auto a = run_captured(plain);
    auto b = run_captured(flagged);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->stdout_bytes, b->stdout_bytes);
    EXPECT_EQ(a->exit_code, b->exit_code);
    EXPECT_EQ(CREATE_NO_WINDOW, 0x08000000u);
}

TEST(RunCaptured, FindsABareNameOnThePath) {
    TempDir dir;
    // Prints its argument and exits with 7, so a pass shows that this very script ran and got what
    // was passed.
    write_script(dir / "vemlar-probe.exe", "printf 'found %s' \"$1\"\nexit 7\n");
    ScopedPath path(dir.path());
    auto out = run_captured(Command{"vemlar-probe.exe", {"it"}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_bytes, "found it");
    EXPECT_EQ(out->exit_code, 7);
}

TEST(RunCaptured, ReportsAFailureToStartApartFromAnExitCode) {
    TempDir dir;
    test_support::write_file(dir / "not-executable", "#!/bin/sh\nexit 0\n");
    std::filesystem::create_directory(dir / "a-folder");
    ScopedPath path(dir.path(), /*alone=*/true);
    struct Case {
        std::string program;
        std::string error;
    };
    // The same file stands here twice. Named by its path it is found but may not be run, error 13;
    // as a bare name it counts as not found, error 2.
    const std::vector<Case> cases{
        {"no-such-program.exe", "(os error 2)"},
        {(dir / "missing").string(), "(os error 2)"},
        {(dir / "not-executable").string(), "(os error 13)"},
        {(dir / "a-folder").string(), "(os error 13)"},
        {"not-executable", "(os error 2)"},  // the lookup skips what it cannot run
    };
    for (const auto& c : cases) {
        auto out = run_captured(Command{c.program, {}});
        ASSERT_FALSE(out) << c.program;
        // Only the end is compared, which leaves the wording before the number open.
        EXPECT_TRUE(out.error().ends_with(c.error)) << c.program << ": " << out.error();
        auto detached = spawn_detached(Command{c.program, {}});
        ASSERT_FALSE(detached) << c.program;
        // A detached start must report the same text, so the failure has to find its way back to
        // the caller even though the program is not to be its child.
        EXPECT_EQ(detached.error(), out.error()) << c.program;
    }
}

TEST(OsErrorText, NamesTheCauseAndItsNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

// /proc/<pid>/stat: "pid (comm) state ppid ..."
std::optional<std::pair<char, pid_t>> state_and_parent(pid_t pid) {
    // If the process is gone the file does not open, the string stays empty and the search below
    // returns nothing.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // Searches from the end because the name in parentheses may itself hold blanks or parentheses:
    // in "12 (a) b) S 1" only the last one closes it, leaving " S 1" to scan.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    char state = 0;
    pid_t parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return std::nullopt;
    return std::pair{state, parent};
}

TEST(SpawnDetached, ReturnsWhileTheProgramRunsAndLeavesNoChild) {
    TempDir dir;
    // Opens its reading end right away, so the program's redirection to the pipe finds a reader
    // and does not block.
    ReportPipe report(dir / "report");
    const auto gate = dir / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // The program reports its pid and arguments, then blocks on the gate until
    // the test opens it (`timeout` bounds that wait should the test never do so).
    write_script(dir / "powershell.exe",
                 "{ printf '%s\\0' $$ \"$@\"; } > \"$REPORT\"\n/usr/bin/timeout 60 /bin/cat \"$GATE\" >/dev/null\n");
    ::setenv("REPORT", report.path().c_str(), 1);
    ::setenv("GATE", gate.c_str(), 1);
    ScopedPath path(dir.path());

    const std::vector<std::string> args{"-Command", "two words", ""};
    auto started = spawn_detached(Command{"powershell.exe", args, CREATE_NO_WINDOW});
    ASSERT_TRUE(started) << started.error();

    // Returns once the script's braces close the pipe. The script then goes on to the gate, so it
    // is still running during the checks below.
    auto text = report.read_all();
    ASSERT_TRUE(text);
    auto fields = split_nul_fields(*text);
    // The pid and three arguments, the last of them empty.
    ASSERT_EQ(fields.size(), 4u) << *text;
    EXPECT_EQ(std::vector<std::string>(fields.begin() + 1, fields.end()), args);
    const pid_t pid = std::stoi(fields[0]);

    auto state = state_and_parent(pid);
    ASSERT_TRUE(state) << "the program should still run";
    // 'Z' marks a process that has ended but has not been reaped.
    EXPECT_NE(state->first, 'Z');
    EXPECT_NE(state->second, ::getpid()) << "the program should not be our child";
    int status = 0;
    // With ECHILD this means no child at all. A return of 0 would mean one still running, and a
    // pid one that was left unreaped.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "nothing should be left to reap";
    EXPECT_EQ(errno, ECHILD);

    // Let it finish: opening the gate for writing blocks until it reads.
    const int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::unsetenv("REPORT");
    ::unsetenv("GATE");
}

}  // namespace
}  // namespace vemlar::process
