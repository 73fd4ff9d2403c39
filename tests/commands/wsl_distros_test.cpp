/*
 * Feeds raw UTF-16LE bytes to the parser of wsl.exe's listing, then runs the WSL commands against
 * fake programs. The fixture gives each test a temporary folder for such programs and an empty
 * one, and a ScopedPath points PATH at one of them while the command runs. What the page is told
 * is captured by a RecordingApp and compared afterwards. The fake program and PATH have to be in
 * place before the command is called.
 */
#include "commands/wsl_distros.hpp"

#include <gtest/gtest.h>

#include "commands/fake_program.hpp"
#include "process/lookup.hpp"
#include "support/recording_app.hpp"

namespace vemlar::commands {
namespace {

using namespace test_support;
using Names = std::vector<std::string>;

TEST(ParseDistroList, ReadsOneNamePerNonBlankLine) {
    struct Case {
        std::string name;
        std::string bytes;
        Names names;
    };
    // Strings with embedded NULs carry an explicit count, since building from the pointer alone
    // would stop at the first NUL. The 20 in the third case is 19 written characters plus the
    // literal's own terminator, so that input also ends in a NUL. "Ubuntu \0" keeps its blank
    // because the NUL stands between it and the line end when white space is trimmed. An odd last
    // byte is half a UTF-16 unit and is dropped, even where it would be a letter by itself.
    const std::vector<Case> cases{
        {"two names with CRLF", utf16le(u"Ubuntu\r\nDebian\r\n"), {"Ubuntu", "Debian"}},
        {"LF only, no final break", utf16le(u"Ubuntu\nDebian"), {"Ubuntu", "Debian"}},
        {"trailing NULs before the line end", utf16le(std::u16string(u"Ubuntu\0\0\r\nDebian\0\r\n", 20)),
         {"Ubuntu", "Debian"}},
        {"NULs at the very end", utf16le(std::u16string(u"Ubuntu\r\n\0\0", 10)), {"Ubuntu"}},
        {"blank, NUL-only and empty lines skipped", utf16le(std::u16string(u"  \r\n\0\0\r\n\r\n\nkali\r\n", 17)),
         {"kali"}},
        {"a blank before a NUL stays", utf16le(std::u16string(u"Ubuntu \0\r\n", 10)), {"Ubuntu "}},
        {"white space around the name trimmed", utf16le(u"\t Ubuntu-22.04 \u3000\r\n"), {"Ubuntu-22.04"}},
        {"odd byte count drops the last byte", utf16le(u"Ubuntu\r\n") + "X", {"Ubuntu"}},
        {"odd byte count inside a name", utf16le(u"Arch") + "\x41", {"Arch"}},
        {"nothing at all", "", {}},
        {"one lone byte", "\x41", {}},
        {"names beyond ASCII", utf16le(u"Ubuntu-Ä\r\n\U0001F600\r\n"), {"Ubuntu-\xC3\x84", "\xF0\x9F\x98\x80"}},
        {"a lone surrogate replaced", utf16le(std::u16string(u"a\xD800" u"b\r\n", 5)), {"a\xEF\xBF\xBD" "b"}},
        {"a carriage return alone ends no line", utf16le(u"a\rb\r\n"), {"a\rb"}},
        {"a space between names is kept", utf16le(u"My Distro\r\n"), {"My Distro"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_distro_list(c.bytes), c.names) << c.name;
}

class WslCommands : public testing::Test {
protected:
    void SetUp() override {
        // The lookup tries the test's own folder before PATH.
        auto own = process::own_folder();
        ASSERT_TRUE(own);
        // A program of this name beside the test would be run in place of the fake one. A failed
        // assertion in SetUp keeps the test body from running.
        ASSERT_FALSE(std::filesystem::exists(*own / "wsl.exe"));
        ASSERT_FALSE(std::filesystem::exists(*own / "powershell.exe"));
    }

    TempDir bin;
    TempDir empty;
};

TEST_F(WslCommands, ListsWhatWslPrintsWhateverItsExitCode) {
    FakeProgram wsl(bin.path(), "wsl.exe");
    ScopedPath path(bin.path());
    struct Case {
        std::string bytes;
        int code;
        Names names;
        bool installed;
    };
    // The exit code matters to the installed check alone: names printed with code 1 or 0xC0 are
    // still listed, and an empty listing with code 0 counts as installed.
    const std::vector<Case> cases{
        {utf16le(u"Ubuntu\r\nDebian\r\n"), 0, {"Ubuntu", "Debian"}, true},
        {"", 0, {}, true},
        {utf16le(u"Ubuntu\r\n"), 1, {"Ubuntu"}, false},
        {utf16le(u"Ubuntu\r\n"), 0xC0, {"Ubuntu"}, false},
        {"", 1, {}, false},
    };
    for (const auto& c : cases) {
        wsl.answer(c.bytes, c.code, "ignored on standard error\n");
        auto names = get_wsl_distros();
        ASSERT_TRUE(names) << names.error();
        EXPECT_EQ(*names, c.names);
        EXPECT_EQ(check_wsl_installed(), c.installed);
    }
    const auto calls = wsl.calls();
    // Each case runs wsl.exe twice, once for the listing and once for the installed check, so five
    // cases make ten calls. Neither command reuses the other's result.
    ASSERT_EQ(calls.size(), 2 * cases.size());
    for (const auto& args : calls) EXPECT_EQ(args, (Names{"--list", "--quiet"}));
}

TEST_F(WslCommands, NoWslAtAll) {
    ScopedPath path(empty.path(), /*alone=*/true);
    // A missing program is an error for the listing but a plain false for the installed check.
    auto names = get_wsl_distros();
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error(), "Failed to run wsl.exe: No such file or directory (os error 2)");
    EXPECT_FALSE(check_wsl_installed());
}

TEST_F(WslCommands, GuideTellsThePageThenStartsPowerShellWithoutWaiting) {
    // The stand-in reports its arguments, then waits on a gate that the test
    // opens only after the command has returned: a command that waited for it
    // would never see the gate open (`timeout` bounds that case).
    ReportPipe report(bin / "report");
    const auto gate = bin / "gate";
    // The gate has to exist before the script starts, or cat would fail at once instead of waiting
    // on it.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // Each argument is written with a NUL after it, so the blanks and quotes inside the second one
    // survive the split below.
    write_script(bin / "powershell.exe", "{ printf '%s\\0' \"$@\"; } > " + shell_quoted(report.path().string()) +
                                             "\n/usr/bin/timeout 60 /bin/cat " + shell_quoted(gate.string()) +
                                             " >/dev/null\n");
    ScopedPath path(bin.path());
    auto recorder = std::make_shared<RecordingApp>();

    auto guided = guide_wsl_install(recording_handle(recorder));
    ASSERT_TRUE(guided) << guided.error();
    auto args = report.read_all();
    ASSERT_TRUE(args);
    EXPECT_EQ(split_nul_fields(*args),
              (Names{"-Command", "Start-Process powershell -Verb RunAs -ArgumentList '-NoExit', 'wsl --install'"}));
    // Opening a FIFO for writing blocks until a reader has it open, here the script's cat. The
    // close then gives cat its end of file, and the script can finish.
    const int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);

    using Event = std::pair<std::string, nlohmann::json>;
    EXPECT_EQ(recorder->events,
              (std::vector<Event>{
                  {"install://output", {{"line", "WSL is not installed. Opening elevated PowerShell to install WSL..."}}},
                  {"install://output", {{"line", "After WSL installs, please restart your computer and reopen Vemlar."}}},
              }));
}

TEST_F(WslCommands, GuideWithoutPowerShellFailsAfterTellingThePage) {
    ScopedPath path(empty.path(), /*alone=*/true);
    auto recorder = std::make_shared<RecordingApp>();
    auto guided = guide_wsl_install(recording_handle(recorder));
    ASSERT_FALSE(guided);
    EXPECT_EQ(guided.error(), "Failed to launch PowerShell: No such file or directory (os error 2)");
    // Both lines arrive although the launch failed, so they are sent before it is tried. The count
    // is asserted because the next lines index into the list.
    ASSERT_EQ(recorder->events.size(), 2u);
    EXPECT_EQ(recorder->events[0].second["line"], WSL_NOT_INSTALLED_LINE);
    EXPECT_EQ(recorder->events[1].second["line"], WSL_RESTART_LINE);
}

}  // namespace
}  // namespace vemlar::commands
