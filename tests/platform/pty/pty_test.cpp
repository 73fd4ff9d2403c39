/*
 * Runs real programs on pseudo-terminals and checks size, environment, signals, exit status, input
 * and the end of output. Most tests go through start(), which spawns the command, drops the slave
 * and gives a cloned reader to an OutputCollector; its thread gathers the text while the test
 * keeps the master and the child. The slave has to go because output ends only when its last
 * holder has closed it. Tests that write or resize first wait for text showing that the command
 * has got that far. Expected lines end in "\r\n", as the terminal turns each newline into that
 * pair unless set to raw mode.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/pty/output_collector.hpp"
#include "pty/pty.hpp"
#include "support/scoped_home.hpp"

namespace vemlar::pty {
namespace {

using test_support::OutputCollector;

// A view, not a copy: the string must live until the call that uses the bytes returns.
std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text)); }

// Holding the master keeps the terminal alive for the command; a test that has no use for it still
// must not let it go early.
struct Run {
    MasterPty master;
    Child child;
    std::unique_ptr<OutputCollector> output;
};

// Starts `command` the way the runner does: spawn, then let go of the slave.
Run start(const CommandBuilder& command, PtySize size = {}) {
    auto pair = open_pty(size);
    EXPECT_TRUE(pair) << pair.error();
    auto child = pair->slave.spawn_command(command);
    EXPECT_TRUE(child) << child.error();
    { SlavePty drop = std::move(pair->slave); }
    // The command may have printed or even exited by now. Its output waits in the terminal until
    // the reader fetches it.
    auto reader = pair->master.try_clone_reader();
    EXPECT_TRUE(reader) << reader.error();
    return Run{std::move(pair->master), std::move(*child), std::make_unique<OutputCollector>(std::move(*reader))};
}

// Arguments added to the result become $0, $1 and so on of the script.
CommandBuilder sh(const std::string& script) { return CommandBuilder("/bin/sh").arg("-c").arg(script); }

TEST(Pty, OpensWithTheAskedSizeAndResizes) {
    struct Case {
        PtySize size;
    };
    // 0 and 65535 are the limits of the 16-bit fields in which the system keeps a terminal's size.
    const std::vector<Case> cases = {{{24, 80, 0, 0}}, {{40, 120, 0, 0}}, {{1, 1, 0, 0}}, {{0, 0, 0, 0}},
                                     {{65535, 65535, 640, 480}}};
    for (const auto& c : cases) {
        auto pair = open_pty(PtySize{});
        ASSERT_TRUE(pair) << pair.error();
        ASSERT_TRUE(pair->master.resize(c.size));
        auto got = pair->master.size();
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->rows, c.size.rows);
        EXPECT_EQ(got->cols, c.size.cols);
        EXPECT_EQ(got->pixel_width, c.size.pixel_width);
        EXPECT_EQ(got->pixel_height, c.size.pixel_height);
    }
}

TEST(Pty, CommandSeesTheInitialSizeAndLaterResizes) {
    // The `read` between the two stty calls holds the script until the test has resized the
    // terminal.
    auto run = start(sh("stty size; read line; stty size"), PtySize{24, 80, 0, 0});
    // Resizing before this text has come could let the first stty see the new size already.
    ASSERT_TRUE(run.output->wait_for("24 80\r\n"));
    ASSERT_TRUE(run.master.resize(PtySize{40, 120, 0, 0}));
    auto writer = run.master.take_writer();
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE((*writer)->write_all(bytes_of("go\n")));
    // Looks for the line instead of comparing everything, since the terminal also echoes the "go"
    // typed into it.
    ASSERT_TRUE(run.output->wait_for("40 120\r\n")) << run.output->text();
    EXPECT_TRUE(run.output->wait_end());
}

TEST(Pty, AddedVariablesOverrideTheInheritedEnvironment) {
    ::setenv("VEMLAR_PTY_INHERITED", "kept", 1);
    ::setenv("TERM", "dumb", 1);
    // The grep counts the TERM entries: a variable added beside the inherited one instead of
    // replacing it would print 2.
    auto command = sh("echo \"[$TERM|$FORCE_COLOR|$VEMLAR_PTY_INHERITED]\"; env | grep -c '^TERM='");
    command.env("TERM", "xterm-color").env("FORCE_COLOR", "1");
    auto run = start(command);
    ASSERT_TRUE(run.output->wait_end());
    EXPECT_NE(run.output->text().find("[xterm-color|1|kept]"), std::string::npos) << run.output->text();
    EXPECT_NE(run.output->text().find("\r\n1\r\n"), std::string::npos) << "TERM must appear once";
    ::unsetenv("VEMLAR_PTY_INHERITED");
}

TEST(Pty, StartsInTheGivenFolder) {
    test_support::ScopedHome home;
    auto run = start(CommandBuilder("/bin/pwd").cwd(home.root()));
    ASSERT_TRUE(run.output->wait_end());
    EXPECT_EQ(run.output->text(), home.root().string() + "\r\n");
}

TEST(Pty, CommandIsSessionLeaderWithTheTerminalAsControllingTty) {
    // A session leader has a session id equal to its own pid. Opening /dev/tty works only with a
    // controlling terminal, so "ok" appears only if all the conditions hold.
    auto run = start(sh("test \"$(ps -o sid= -p $$ | tr -d ' ')\" = \"$$\" && test -t 0 && test -t 1 && "
                        "echo ok >/dev/tty"));
    ASSERT_TRUE(run.output->wait_end());
    EXPECT_EQ(run.output->text(), "ok\r\n");
    auto status = run.child.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST(Pty, CommandStartsWithNoSignalIgnoredOrBlocked) {
    // The server ignores SIGPIPE, and a calling thread may block signals of
    // its own; an ignored disposition and the mask would survive exec.
    struct sigaction ignore {}, old_action {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_action), 0);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
    // Spawns while SIGPIPE is ignored and SIGUSR1 blocked; both are restored right after, before
    // an assertion can leave the test. With exec, grep takes the shell's place and reports on the
    // started process itself.
    auto run = start(sh("exec grep -E '^Sig(Blk|Ign)' /proc/self/status"));
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_action, nullptr);
    ASSERT_TRUE(run.output->wait_end());
    // Each digit covers four signals. An inherited SIGPIPE, number 13, would set bit 12 and show
    // as 0000000000001000.
    EXPECT_EQ(run.output->text(), "SigBlk:\t0000000000000000\r\nSigIgn:\t0000000000000000\r\n");
}

TEST(Pty, WaitReportsExitCodeAndSignal) {
    struct Case {
        std::string script;
        // Death by a signal is reported as code 1 together with the signal's name, so the code
        // alone cannot tell it from "exit 1".
        int code;
        std::optional<std::string> signal;
        bool success;
    };
    const std::vector<Case> cases = {
        {"exit 0", 0, std::nullopt, true},      {"exit 3", 3, std::nullopt, false},
        {"exit 127", 127, std::nullopt, false}, {"exit 255", 255, std::nullopt, false},
        {"kill -TERM $$", 1, "SIGTERM", false}, {"kill -KILL $$", 1, "SIGKILL", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto run = start(sh(c.script));
        // The status must still be there to collect after the output has ended.
        ASSERT_TRUE(run.output->wait_end());
        auto status = run.child.wait();
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->code, c.code);
        EXPECT_EQ(status->signal, c.signal);
        EXPECT_EQ(status->success(), c.success);
    }
}

TEST(Pty, SpawnFailuresCarryTheSystemText) {
    test_support::ScopedHome home;
    const auto plain_file = home.root() / "not-executable";
    std::ofstream(plain_file) << "data";
    struct Case {
        CommandBuilder command;
        std::string error;
    };
    // In the last case the program exists and the folder does not, which gives the same text as a
    // missing program.
    const std::vector<Case> cases = {
        {CommandBuilder("/nonexistent/program"), "No such file or directory (os error 2)"},
        {CommandBuilder("vemlar-no-such-program-anywhere"), "No such file or directory (os error 2)"},
        {CommandBuilder(plain_file.string()), "Permission denied (os error 13)"},
        {CommandBuilder("/bin/true").cwd(home.root() / "missing"), "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.program());
        auto pair = open_pty(PtySize{});
        ASSERT_TRUE(pair);
        // The failure must come from the spawn itself, not later as an exit code of the child.
        auto child = pair->slave.spawn_command(c.command);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error(), c.error);
    }
}

TEST(Pty, BareNamesAreFoundOnPath) {
    auto run = start(CommandBuilder("echo").arg("found"));
    ASSERT_TRUE(run.output->wait_end());
    EXPECT_EQ(run.output->text(), "found\r\n");
}

TEST(Pty, WriterIsTakenOnceAndCarriesInput) {
    // Echo is off before "ready" is printed, so input sent after that word does not show up in the
    // output and the whole text can be compared.
    auto run = start(sh("stty -echo; echo ready; read a; read b; echo \"<$a><$b>\""));
    auto writer = run.master.take_writer();
    ASSERT_TRUE(writer) << writer.error();
    auto second = run.master.take_writer();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "cannot take writer more than once");
    ASSERT_TRUE(run.output->wait_for("ready\r\n"));
    // An empty write must succeed and reach the script as nothing at all; were it taken as end of
    // input, <first> would be missing below.
    ASSERT_TRUE((*writer)->write_all(bytes_of("")));
    ASSERT_TRUE((*writer)->write_all(bytes_of("first\nsecond\n")));
    ASSERT_TRUE(run.output->wait_end());
    EXPECT_EQ(run.output->text(), "ready\r\n<first><second>\r\n");
}

// A command that puts its terminal in raw mode, says "ready" and then waits on
// a pipe instead of its terminal, until the test lets it go.
class HeldCommand {
public:
    // The members are set up before this body runs, so the folder and the path already exist.
    HeldCommand() { EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0); }
    CommandBuilder command() const {
        // "sh" becomes $0 and the pipe's path $1. As the script never reads its terminal, whatever
        // a test writes there piles up until the terminal is full.
        return sh("stty raw -echo; printf ready; read x < \"$1\"").arg("sh").arg(fifo_.string());
    }
    // Opening the pipe waits until the command has opened it for reading, so this blocks if no
    // such command is running. The stream closes at the end of the statement.
    void release() const { std::ofstream(fifo_) << "go\n"; }

private:
    // Must stay ahead of fifo_, whose initializer uses it.
    test_support::ScopedHome home_;
    std::filesystem::path fifo_ = home_.root() / "release";
};

// Writes far more than a terminal holds, on a thread of its own: the result is
// waited for with an upper bound, so a writer that never returns fails the test.
std::shared_future<std::expected<void, std::string>> write_megabyte(std::unique_ptr<PtyWriter> writer) {
    std::promise<std::expected<void, std::string>> done;
    // Shared because callers call get() twice, once for the outcome and once for the error; a
    // plain future allows it only once.
    auto result = done.get_future().share();
    // The detached thread owns the writer and the promise, so it touches nothing of a test that
    // has already ended.
    std::thread([writer = std::move(writer), done = std::move(done)]() mutable {
        // 1 << 20 is 1048576 bytes. The temporary string lives until write_all returns, as the
        // view needs.
        done.set_value(writer->write_all(bytes_of(std::string(1 << 20, 'k'))));
    }).detach();
    return result;
}

TEST(Pty, AWriterWaitingOnAFullTerminalEndsWhenItsProgramExits) {
    HeldCommand held;
    auto run = start(held.command());
    ASSERT_TRUE(run.output->wait_for("ready"));
    auto writer = run.master.take_writer();
    ASSERT_TRUE(writer);
    auto written = write_megabyte(std::move(*writer));
    // The command exits without reading a byte of its terminal, so the write can end only in an
    // error.
    held.release();
    // Waits with a limit first, because get() alone would block for as long as the write does.
    ASSERT_EQ(written.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_FALSE(written.get());
    EXPECT_EQ(written.get().error(), "the terminal's program has gone");
    EXPECT_TRUE(run.output->wait_end());
}

TEST(Pty, AnInterruptEndsEveryWaitOfTheTerminal) {
    HeldCommand held;
    auto pair = open_pty(PtySize{});
    ASSERT_TRUE(pair);
    auto child = pair->slave.spawn_command(held.command());
    ASSERT_TRUE(child);
    { SlavePty drop = std::move(pair->slave); }
    // No collector here: the test keeps the reader so that it can call read itself after the
    // interrupt.
    auto reader = pair->master.try_clone_reader();
    auto writer = pair->master.take_writer();
    ASSERT_TRUE(reader && writer);
    std::string seen;
    std::byte buffer[64];
    // The word may arrive in several pieces, so they are joined before searching. The assertion
    // inside also stops the loop should the output end early.
    while (seen.find("ready") == std::string::npos) {
        auto n = (*reader)->read(buffer);
        ASSERT_TRUE(n && *n > 0);
        seen.append(reinterpret_cast<const char*>(buffer), *n);
    }
    auto written = write_megabyte(std::move(*writer));
    // The program is alive and reads nothing: only the interrupt ends the write.
    EXPECT_EQ(written.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Reaches a write already waiting on another thread, and stays in force for the read that
    // follows.
    pair->master.interrupter().interrupt();
    ASSERT_EQ(written.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_FALSE(written.get());
    EXPECT_EQ(written.get().error(), "the terminal was interrupted");
    // Later waits end at once too; the program has printed nothing more.
    auto read = (*reader)->read(buffer);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "the terminal was interrupted");
    // The interrupt ends the waits on the terminal, not the program. It still sits at the pipe,
    // and without this the wait below would not return.
    held.release();
    EXPECT_TRUE(child->wait());
}

TEST(Pty, OutputOutlivesTheCommandWhileOthersHoldTheTerminal) {
    // The shell ends at once; its background child keeps the terminal and
    // prints only after it receives a line, so the output must not end early.
    auto run = start(sh("trap '' HUP; exec 3<&0; (read x <&3; echo \"late $x\") & echo early"));
    ASSERT_TRUE(run.output->wait_for("early"));
    // The status is available while the terminal is still in use. The script ignores HUP because
    // the end of a session leader would otherwise send that signal to its background child.
    auto status = run.child.wait();
    ASSERT_TRUE(status && status->success());
    auto writer = run.master.take_writer();
    ASSERT_TRUE(writer);
    // A shell without job control gives background commands /dev/null as input, so the child reads
    // this line through descriptor 3, a copy of the terminal.
    ASSERT_TRUE((*writer)->write_all(bytes_of("go\n")));
    ASSERT_TRUE(run.output->wait_for("late go")) << run.output->text();
    EXPECT_TRUE(run.output->wait_end());
}

TEST(Pty, OutputEndsWhileTheMasterIsStillHeld) {
    auto run = start(sh("echo bye"));
    // A second reader, like the master itself, must not put off the end: only holders of the slave
    // side count.
    auto extra_reader = run.master.try_clone_reader();
    ASSERT_TRUE(extra_reader);
    ASSERT_TRUE(run.output->wait_end());
    EXPECT_EQ(run.output->text(), "bye\r\n");
    // On Linux reading a master whose slave is fully closed fails with EIO, so the reader has to
    // turn that into a plain end.
    EXPECT_EQ(run.output->error(), "");
}

TEST(Pty, FastExitingCommandsDeliverEveryByte) {
    std::string expected;
    // The numbers take 88894 digits and 20000 line ends of two bytes, 128894 bytes in all.
    for (int i = 1; i <= 20000; ++i) expected += std::to_string(i) + "\r\n";
    // Repeated because output lost between the program's exit and the last read would go missing
    // only now and then.
    for (int round = 0; round < 50; ++round) {
        auto run = start(CommandBuilder("seq").arg("1").arg("20000"));
        ASSERT_TRUE(run.output->wait_end());
        // Compared first so that lost output is reported as two numbers and not as two long texts.
        ASSERT_EQ(run.output->text().size(), expected.size()) << "round " << round;
        ASSERT_EQ(run.output->text(), expected) << "round " << round;
    }
}

TEST(Pty, DescriptorsDoNotLeakIntoCommands) {
    // Kept open during the run, so that a leak of its descriptors would show in the list.
    auto first = open_pty(PtySize{});
    ASSERT_TRUE(first);
    // A library of the program may open one without close-on-exec.
    system::Fd inheritable(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(inheritable);
    // Only the terminal itself may be open in a started command. The shell
    // lists its own descriptors from one waited-for child: a pipeline would
    // have the shell holding pipe ends of its own while ls looks.
    auto run = start(sh("ls -1 /proc/$$/fd; true"));
    ASSERT_TRUE(run.output->wait_end());
    // The list is the shell's, as $$ names it, so the descriptor ls opens for the folder is not in
    // it. The closing `true` keeps the shell from replacing itself with ls, which would add that
    // one.
    EXPECT_EQ(run.output->text(), "0\r\n1\r\n2\r\n");
}

}  // namespace
}  // namespace vemlar::pty
