/*
 * Starts commands over HTTP and checks what a page then receives: terminal output as binary
 * frames, one text frame with the end line, the close of the session socket, and a finish message
 * on the main socket. A typical test opens a page, posts the start, exchanges keys and output on
 * the session socket, reads it to its close and compares the main socket's next payload with
 * finish_line. The run's directory is removed after the finish message, so its absence is polled
 * for. Further tests hold back output or keys, run many pages in parallel while counting threads
 * and descriptors, and provoke starts that are refused or fail.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "server/command_run.hpp"

#include "command_capture.hpp"
#include "command_support.hpp"

namespace vemlar::test_support {
namespace {

using nlohmann::json;

// Builds the finish message as exact text, so the tests also fix the order of its keys. Without a
// value data is {}, while an empty string still gives {"updated":""}. For session s, success and
// the file text x the result is {"data":{"updated":"x"},"key":"finish:s","success":true}. Only the
// file text is escaped; the session id goes in as it is.
std::string finish_line(const std::string& session_id, bool success, const std::optional<std::string>& updated) {
    const std::string data = updated ? "{\"updated\":" + json(*updated).dump() + "}" : "{}";
    return "{\"data\":" + data + ",\"key\":\"finish:" + session_id + "\",\"success\":" + (success ? "true" : "false") +
           "}";
}

TEST_F(CommandRunTest, TerminalRunsAShellOfTheDistributionWithKeysInOrder) {
    auto page = open_page();
    ASSERT_EQ(start("terminal", page.session_id, json::object()).result(), http::status::no_content);
    // Sent at once after the answer, most likely before the terminal exists.
    for (const char* keys : {"echo one-$((1+1)); ", "stty size; ", "echo $TERM $FORCE_COLOR; ", "echo \"cwd=$PWD\"; ",
                             "touch /tmp/shell-ran; ", "echo three\n", "exit 3\n"})
        page.terminal->send_binary(keys);
    const auto stream = read_to_close(*page.terminal);
    // Only the piece with "three" ends in a newline, so the pieces before it join into one command
    // line and their results follow each other with no prompt between. A lost or swapped piece
    // breaks this sequence. 24 80 is the size in rows and columns before any resize.
    EXPECT_TRUE(std::regex_search(stream.output, std::regex("one-2\r\n24 80\r\nxterm-color 1\r\ncwd=[^\r]*\r\nthree\r\n")))
        << stream.output;
    EXPECT_NE(stream.output.find("cwd=" + home.root().string() + "\r\n"), std::string::npos) << stream.output;
    ASSERT_EQ(stream.texts, std::vector<std::string>{end_line_1});
    EXPECT_FALSE(stream.text_before_binary);
    EXPECT_TRUE(stream.closed);
    // The shell's /tmp is box.tmp() on the host, which shows that the command ran inside the
    // sandbox.
    EXPECT_TRUE(fs::exists(box.tmp() / "shell-ran"));
    EXPECT_EQ(page.main->read().payload, finish_line(page.session_id, false, std::nullopt));
    EXPECT_TRUE(eventually([&] { return tmp.run_dirs().empty(); }));
}

TEST_F(CommandRunTest, TextAndBinaryFramesBothReachTheTerminal) {
    auto page = open_page();
    ASSERT_EQ(start("terminal", page.session_id, json::object()).result(), http::status::no_content);
    // The terminal hands over input by whole lines, so head gets nothing until the newline of
    // "exit" arrives. It then takes the three bytes abc and leaves "exit" for the shell. The empty
    // frame in between must neither add a byte nor end the input.
    page.terminal->send_text("stty -echo; echo \"<$(head -c 3)>\"\n");
    page.terminal->send_text("");
    page.terminal->send_binary("ab");
    page.terminal->send_text("c");
    page.terminal->send_text("exit\n");
    const auto stream = read_to_close(*page.terminal);
    EXPECT_NE(stream.output.find("<abc>"), std::string::npos) << stream.output;
    EXPECT_EQ(stream.texts, std::vector<std::string>{end_line_0});
}

TEST_F(CommandRunTest, ResizesReachTheProgramInOrder) {
    auto page = open_page();
    ASSERT_EQ(start("terminal", page.session_id, json::object()).result(), http::status::no_content);
    // A size of 0 by 0 must be accepted like the others. The sizes are posted one after another,
    // so 120 by 40 has to be the one that remains.
    for (auto [cols, rows] : {std::pair{0, 0}, {100, 30}, {120, 40}})
        ASSERT_EQ(post_json("/resize/" + page.session_id, json{{"cols", cols}, {"rows", rows}}.dump()).result(),
                  http::status::no_content);
    // The shell waits for the last size itself: resizes and keys travel on
    // separate threads, so the keys may arrive first.
    page.terminal->send_binary("while [ \"$(stty size)\" != '40 120' ]; do :; done; echo now-$(stty size | tr ' ' x)\n");
    SessionStream stream;
    read_until(*page.terminal, stream, "now-40x120");
    // The first marker has been read by now, so this resize reaches a shell that is known to be
    // running. The shell exits only once it sees the new size; a lost resize would leave it
    // looping.
    ASSERT_EQ(post_json("/resize/" + page.session_id, json{{"cols", 90}, {"rows", 20}}.dump()).result(),
              http::status::no_content);
    page.terminal->send_binary("while [ \"$(stty size)\" != '20 90' ]; do :; done; exit 0\n");
    // The stream read so far is moved in and comes back extended, so the checks cover both reads.
    stream = read_to_close(*page.terminal, std::move(stream));
    EXPECT_EQ(stream.texts, std::vector<std::string>{end_line_0});
}

TEST_F(CommandRunTest, ExitCodesGiveTheEndOfRunDigitAndSuccess) {
    struct Case {
        int exit_code;
        bool success;
    };
    // Success is exit code 0 alone. The codes 3, 127 and 255 all give the same end line, so the
    // page learns that the run failed but not the code itself.
    for (const auto& c : {Case{0, true}, Case{3, false}, Case{127, false}, Case{255, false}}) {
        SCOPED_TRACE(c.exit_code);
        auto page = open_page();
        ASSERT_EQ(start("export", page.session_id, json{{"config", {{"exitCode", c.exit_code}}}}).result(),
                  http::status::no_content);
        const auto stream = read_to_close(*page.terminal);
        // regex_match must cover the whole output, so nothing but this one line may be printed.
        // The run's file reaches the tool as its host path with /mnt in front, in a directory
        // whose name ends in a 36-character id.
        EXPECT_TRUE(std::regex_match(stream.output,
                                     std::regex("args:\\[export\\]\\[-p\\]\\[/mnt" + tmp.dir().string() +
                                                "/vemlar-[0-9a-f-]{36}/vemlar\\.jsonc\\]\r\n")))
            << stream.output;
        EXPECT_EQ(stream.texts, std::vector<std::string>{c.success ? end_line_0 : end_line_1});
        EXPECT_TRUE(stream.closed);
        EXPECT_EQ(page.main->read().payload, finish_line(page.session_id, c.success, std::nullopt));
        EXPECT_TRUE(eventually([&] { return tmp.run_dirs().empty(); }));
    }
}

TEST_F(CommandRunTest, InitReturnsTheFileTheToolRewrote) {
    auto page = open_page();
    // The config sent here must have no effect: init starts from a file holding "[]", as checked
    // below while the tool still waits at its prompt.
    ASSERT_EQ(start("init", page.session_id, json{{"includeSensitive", true}, {"config", {{"ignored", 1}}}}).result(),
              http::status::no_content);
    SessionStream stream;
    read_until(*page.terminal, stream, "Project name: ");
    ASSERT_EQ(tmp.run_dirs().size(), 1u);
    EXPECT_EQ(read_file(tmp.run_dirs()[0] / "vemlar.jsonc"), "[]");
    page.terminal->send_text("demo\r");
    stream = read_to_close(*page.terminal, std::move(stream));
    EXPECT_NE(stream.output.find("Saved demo"), std::string::npos);
    EXPECT_EQ(stream.texts, std::vector<std::string>{end_line_0});
    // The finish message carries the text the tool wrote, byte for byte. includeSensitive from the
    // request shows up as "sensitive": true; the next test leaves it out and gets false.
    EXPECT_EQ(page.main->read().payload,
              finish_line(page.session_id, true, "{\n  \"name\": \"demo\",\n  \"sensitive\": true\n}"));
    EXPECT_TRUE(eventually([&] { return tmp.run_dirs().empty(); }));
}

// With no TMPDIR the run's file lies in the host's /tmp, which a sandbox does
// not share: the tool must get it under /mnt, or it reads nothing back.
TEST_F(CommandRunTest, InitWithTheDefaultTemporaryFolderReachesTheFileInsideTheSandbox) {
    // All four variables have to go, because the standard library's temp_directory_path tries each
    // of them before it falls back to /tmp.
    ScopedVariable no_tmpdir("TMPDIR", std::nullopt);
    ScopedVariable no_tmp("TMP", std::nullopt);
    ScopedVariable no_temp("TEMP", std::nullopt);
    ScopedVariable no_tempdir("TEMPDIR", std::nullopt);
    auto page = open_page();
    ASSERT_EQ(start("init", page.session_id, json::object()).result(), http::status::no_content);
    SessionStream stream;
    read_until(*page.terminal, stream, "Project name: ");
    page.terminal->send_text("plain\r");
    stream = read_to_close(*page.terminal, std::move(stream));
    EXPECT_EQ(stream.texts, std::vector<std::string>{end_line_0}) << stream.output;
    EXPECT_EQ(page.main->read().payload,
              finish_line(page.session_id, true, "{\n  \"name\": \"plain\",\n  \"sensitive\": false\n}"));
    // This is asked once and not polled, because the run's directory lies under /tmp and must
    // never have appeared in the test's own folder.
    EXPECT_TRUE(tmp.run_dirs().empty());
}

TEST_F(CommandRunTest, ImportPassesResourceTypesAndReturnsAnUpdateConfigWrite) {
    auto page = open_page();
    // The resource types mix three kinds of entry. "apps" is passed as it is, the number 5 is
    // dropped because it is not a string, and the Windows path C:\x becomes /mnt/c/x. The argument
    // line checked below shows the two that remain, in their order.
    const json body = {{"type", "resource_specific"},
                       {"resourceTypes", {"apps", 5, "C:\\x"}},
                       {"config", {{"prompt", "Ready? "}}}};
    ASSERT_EQ(start("import", page.session_id, body).result(), http::status::no_content);
    SessionStream stream;
    read_until(*page.terminal, stream, "Ready? ");
    EXPECT_NE(stream.output.find("args:[import][apps][/mnt/c/x][--updateExisting][-p][/mnt" + tmp.dir().string() + "/vemlar-"),
              std::string::npos)
        << stream.output;
    // The write happens while the tool waits at its prompt, and its answer is read before the key
    // that lets the tool finish. The new text is therefore in the file before the run ends, and
    // comes back unchanged in the finish message.
    page.main->send_text(json{{"key", "update-config"}, {"sessionId", page.session_id}, {"config", "{\"new\":true}"}}
                             .dump());
    const auto answer = read_json(*page.main);
    EXPECT_EQ(answer.at("success"), true) << answer;
    page.terminal->send_text("y\r");
    stream = read_to_close(*page.terminal, std::move(stream));
    EXPECT_EQ(stream.texts, std::vector<std::string>{end_line_0});
    EXPECT_EQ(page.main->read().payload, finish_line(page.session_id, true, "{\"new\":true}"));
    // The file goes with its directory, right after the finish message: a later write fails.
    ASSERT_TRUE(eventually([&] { return tmp.run_dirs().empty(); }));
    page.main->send_text(json{{"key", "update-config"}, {"sessionId", page.session_id}, {"config", "x"}}.dump());
    EXPECT_EQ(read_json(*page.main).at("success"), false);
}

TEST_F(CommandRunTest, FilesTheToolLeavesUnreadableGiveNoUpdate) {
    struct Case {
        std::string command;
        json config;
        std::optional<std::string> updated;
    };
    // An emptied file is still an update, with an empty string. A deleted file, one with the byte
    // \377, which is not valid UTF-8, and a directory in the file's place give none. export gives
    // none even though its file was changed, since that command does not report its file.
    const std::vector<Case> cases = {
        {"refresh", {{"rewrite", ""}}, ""},
        {"refresh", {{"exec", {"sh", "-c", "rm \"$VEMLAR_FIXTURE_FILE\""}}}, std::nullopt},
        {"import", {{"exec", {"sh", "-c", "printf 'ok\\377' > \"$VEMLAR_FIXTURE_FILE\""}}}, std::nullopt},
        {"export", {{"rewrite", "changed"}}, std::nullopt},
        {"refresh", {{"exec", {"sh", "-c", "rm \"$VEMLAR_FIXTURE_FILE\" && mkdir \"$VEMLAR_FIXTURE_FILE\""}}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.dump());
        auto page = open_page();
        ASSERT_EQ(start(c.command, page.session_id, json{{"config", c.config}}).result(), http::status::no_content);
        read_to_close(*page.terminal);
        const auto finish = read_json(*page.main);
        if (c.updated) EXPECT_EQ(finish.at("data"), json({{"updated", *c.updated}}));
        else EXPECT_EQ(finish.at("data"), json::object());
        EXPECT_TRUE(eventually([&] { return tmp.run_dirs().empty(); }));
    }
}

TEST_F(CommandRunTest, RunWithoutSessionSocketStillSendsItsFinishMessage) {
    // With false the page has no session socket, so there is no end line to wait for and the main
    // socket alone tells that the run is over.
    auto page = open_page(false);
    ASSERT_EQ(start("export", page.session_id, json{{"config", {{"exitCode", 0}}}}).result(), http::status::no_content);
    EXPECT_EQ(page.main->read().payload, finish_line(page.session_id, true, std::nullopt));
    EXPECT_TRUE(eventually([&] { return tmp.run_dirs().empty(); }));
}

TEST_F(CommandRunTest, ALaterStartTakesOverInputWhileTheEarlierRunGoesOn) {
    auto page = open_page();
    // The first run blocks on this pipe until the test writes to it, so the test decides when that
    // run ends.
    const auto fifo = tmp.dir() / "release-first";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // The tool prints the prompt, takes one line and then runs the shell command. The "sh" after
    // the script becomes $0, so the pipe's path is $1.
    const json first = {{"prompt", "A? "},
                        {"exec", {"sh", "-c", "read x < \"$1\"; echo A-done-$x", "sh", fifo.string()}}};
    ASSERT_EQ(start("export", page.session_id, json{{"config", first}}).result(), http::status::no_content);
    SessionStream stream;
    read_until(*page.terminal, stream, "A? ");
    page.terminal->send_text("ay\r");
    // The first program must have taken its line before the second start, because from then on
    // keys go to the second run.
    read_until(*page.terminal, stream, "got ay");

    ASSERT_EQ(start("import", page.session_id, json{{"config", {{"prompt", "B? "}}}}).result(),
              http::status::no_content);
    // Read after the second start, so this is the path of the second run's file, whose removal is
    // checked below.
    const auto second_config = state.sessions->with([&](auto& s) { return s.at(page.session_id).config_path; });
    ASSERT_TRUE(second_config);
    read_until(*page.terminal, stream, "B? ");
    page.terminal->send_text("bee\r");
    // The socket closes with the end of the second run although the first is still going, so the
    // newest run decides when the session's stream ends.
    stream = read_to_close(*page.terminal, std::move(stream));
    EXPECT_NE(stream.output.find("got bee"), std::string::npos);
    EXPECT_EQ(stream.texts, std::vector<std::string>{end_line_0});
    // The second run finishes first, so its message comes first. import reports its file, which
    // the tool left untouched: the config as the server wrote it, indented by two spaces.
    EXPECT_EQ(page.main->read().payload, finish_line(page.session_id, true, R"({
  "prompt": "B? "
})"));
    EXPECT_TRUE(eventually([&] { return !fs::exists(*second_config); }));
    // The session keeps naming the finished run's file until the next start.
    EXPECT_EQ(state.sessions->with([&](auto& s) { return s.at(page.session_id).config_path; }), second_config);

    // The first run is still going; its end reaches a newly opened socket.
    EXPECT_TRUE(eventually([&] { return tmp.run_dirs().size() == 1; }));
    auto terminal = open_terminal(page.session_id);
    // The temporary stream closes the pipe at the end of this statement, so the waiting read gets
    // "go" and the first program can end.
    std::ofstream(fifo) << "go\n";
    const auto rest = read_to_close(*terminal);
    // Compared whole: the new socket gets what is printed after it was opened, and none of the
    // earlier prompt or echo.
    EXPECT_EQ(rest.output, "A-done-go\r\n");
    EXPECT_EQ(rest.texts, std::vector<std::string>{end_line_0});
    EXPECT_EQ(page.main->read().payload, finish_line(page.session_id, true, std::nullopt));
    EXPECT_TRUE(eventually([&] { return tmp.run_dirs().empty(); }));
}

// Gives what seq prints through a terminal, which turns each newline into \r\n: numbers_to(2) is
// "1\r\n2\r\n". A last below 1 gives an empty string.
std::string numbers_to(int last) {
    std::string lines;
    for (int i = 1; i <= last; ++i) lines += std::to_string(i) + "\r\n";
    return lines;
}

TEST_F(CommandRunTest, AStalledPageHoldsTheOutputBackWhileKeysAndResizesStillArrive) {
    // A small, fixed receive buffer: left to itself, loopback tunes a buffer that
    // takes tens of megabytes before the server's queue sees any of it.
    auto page = open_page(true, 64 * 1024);
    constexpr int last = 3000000;  // about 24 MB, far past what the socket's queue may hold
    const auto report = tmp.dir() / "report";
    // The numbers come from the background; the foreground waits for a key and a
    // size, which must arrive while the page reads nothing, and reports them.
    const std::string script = "stty -echo; (seq 1 " + std::to_string(last) + "; echo end) & read y; " +
                               "while [ \"$(stty size)\" != '30 100' ]; do :; done; echo \"key-$y\" > \"$1\"; wait";
    // Echo is off so that the key does not turn up in output that is compared byte for byte. The
    // final wait keeps the shell alive until the background numbers are printed, so the end line
    // cannot overtake them.
    const json config = {{"quiet", true}, {"exec", {"sh", "-c", script, "sh", report.string()}}};
    ASSERT_EQ(start("export", page.session_id, json{{"config", config}}).result(), http::status::no_content);
    // Counts what is queued for the session socket, read under the session lock. It gives 0 when
    // no socket is attached.
    const auto backlog = [&] {
        return state.sessions->with([&](auto& sessions) {
            const auto& output = sessions.at(page.session_id).output_tx;
            return output ? output->backlog() : 0;
        });
    };
    // The key and the resize are sent only after the queue has passed its mark, so both have to
    // get through while output is held back.
    ASSERT_TRUE(eventually([&] { return backlog() > server::output_high_water; }));
    page.terminal->send_text("k\n");
    ASSERT_EQ(post_json("/resize/" + page.session_id, json{{"cols", 100}, {"rows", 30}}.dump()).result(),
              http::status::no_content);
    // The shell creates the report before it writes to it, so the content is polled for as well as
    // the file.
    ASSERT_TRUE(eventually([&] { return fs::exists(report) && read_file(report) == "key-k\n"; }));
    // One read of the terminal may land after the mark is passed, no more.
    EXPECT_LE(backlog(), server::output_high_water + 4096) << "the terminal was read on while the page read nothing";

    const auto stream = read_to_close(*page.terminal);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings, tens of megabytes,
    // on a mismatch.
    EXPECT_TRUE(stream.output == numbers_to(last) + "end\r\n") << "lost or reordered output";
    EXPECT_EQ(stream.texts, std::vector<std::string>{end_line_0});
    EXPECT_FALSE(stream.text_before_binary);
    EXPECT_TRUE(stream.closed);
    EXPECT_EQ(page.main->read().payload, finish_line(page.session_id, true, std::nullopt));
}

TEST_F(CommandRunTest, ARunWithoutASessionSocketIsNeverHeldBack) {
    auto page = open_page(false);
    // This is as many numbers as in the test above, but with no socket to drain them. If the run
    // waited for a reader it would never end, and the finish message would not come.
    const json config = {{"quiet", true}, {"exec", {"sh", "-c", "seq 1 3000000"}}};
    ASSERT_EQ(start("export", page.session_id, json{{"config", config}}).result(), http::status::no_content);
    EXPECT_EQ(page.main->read().payload, finish_line(page.session_id, true, std::nullopt));
}

TEST_F(CommandRunTest, ARunWhoseProgramNeverReadsItsKeysStillEnds) {
    auto page = open_page();
    const auto fifo = tmp.dir() / "release";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // Raw mode without echo is set before "ready" is printed. After that the program reads only
    // from the pipe, so keys sent to the terminal stay unread.
    const json config = {{"quiet", true},
                         {"exec", {"sh", "-c", "stty raw -echo; printf ready; read y < \"$1\"", "sh", fifo.string()}}};
    ASSERT_EQ(start("export", page.session_id, json{{"config", config}}).result(), http::status::no_content);
    SessionStream stream;
    read_until(*page.terminal, stream, "ready");
    // Far more than the terminal takes: the run's writer blocks on it.
    page.terminal->send_binary(std::string(1 << 20, 'k'));
    // This lets the program exit while keys are still waiting. The blocked writer must not delay
    // the end line, the close or the finish message.
    std::ofstream(fifo) << "go\n";
    stream = read_to_close(*page.terminal, std::move(stream));
    EXPECT_EQ(stream.texts, std::vector<std::string>{end_line_0});
    EXPECT_EQ(page.main->read().payload, finish_line(page.session_id, true, std::nullopt));
}

// Reads the line "Threads:" from the kernel's status file. The prefix is 8 characters long, and
// stol skips the tab after it, so "Threads:\t12" gives 12.
long thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

// Listing the folder opens a descriptor that is itself counted. Both counts that are compared
// include it, so it cancels out.
long descriptor_count() { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); }

// This process's threads and descriptors, to be found again once runs have ended.
struct ProcessCounts {
    // The initializers take the counts when an object is created, so the place where a test
    // declares one is the moment of measurement.
    long threads = thread_count(), descriptors = descriptor_count();
};

// Polls until both counts are at or below the earlier ones. Fewer is accepted too, since a thread
// that was just ending may have been counted at the start.
testing::AssertionResult back_to(const ProcessCounts& before) {
    // Each run's own thread ends just after its finish message; the pages' sockets close on the server's side too.
    if (eventually([&] { return thread_count() <= before.threads && descriptor_count() <= before.descriptors; }))
        return testing::AssertionSuccess();
    // The counts are taken anew for the message, so they may be lower than those that failed the
    // last poll.
    return testing::AssertionFailure() << "threads " << before.threads << " -> " << thread_count() << ", descriptors "
                                       << before.descriptors << " -> " << descriptor_count();
}

TEST_F(CommandRunTest, AThousandRunsLeaveThreadsAndDescriptorsWhereTheyStarted) {
    const json quick = {{"config", {{"quiet", true}}}};
    // The page of the first run stays open, so that only the runs are counted.
    auto first = open_page(false);
    ASSERT_EQ(start("export", first.session_id, quick).result(), http::status::no_content);
    ASSERT_EQ(read_json(*first.main).at("success"), true);
    // Taken after one complete run, so that whatever the first run sets up for good is already
    // counted.
    const ProcessCounts before;

    constexpr int workers = 8, runs_each = 125;
    // Each worker writes only to its own element, and the vector is not resized while they run, so
    // no lock is needed. The texts are checked after the join.
    std::vector<std::string> failures(workers);
    std::vector<std::thread> pages;
    for (int w = 0; w < workers; ++w)
        pages.emplace_back([&, w] {
            // An exception that left a thread's function would end the whole process, so it is
            // kept as this worker's failure.
            try {
                // Each worker has a page of its own, so its main socket carries the finish
                // messages of its own runs only. Reading one before the next start keeps the runs
                // of a page in sequence. The page closes when the worker ends, before the counts
                // are compared.
                auto page = open_page(false);
                for (int run = 0; run < runs_each && failures[w].empty(); ++run) {
                    if (start("export", page.session_id, quick).result() != http::status::no_content)
                        failures[w] = "start refused";
                    else if (read_json(*page.main).at("success") != true)
                        failures[w] = "run failed";
                }
            } catch (const std::exception& e) {
                failures[w] = e.what();
            }
        });
    for (auto& page : pages) page.join();
    for (int w = 0; w < workers; ++w) EXPECT_EQ(failures[w], "") << "page " << w;
    EXPECT_TRUE(back_to(before));
}

TEST_F(CommandRunTest, ManyRunsWhoseProgramsExitWithTheirKeysUnreadAllEnd) {
    const json quick = {{"config", {{"quiet", true}}}};
    auto first = open_page(false);
    ASSERT_EQ(start("export", first.session_id, quick).result(), http::status::no_content);
    ASSERT_EQ(read_json(*first.main).at("success"), true);
    const ProcessCounts before;

    // Each program takes one line, so that it prints only to an attached socket,
    // then waits on a pipe of its own, never on its terminal: the run's writer is
    // still pushing keys into a full terminal when the program exits.
    constexpr int workers = 8, runs_each = 25;
    std::vector<std::string> failures(workers);
    std::vector<std::thread> pages;
    for (int w = 0; w < workers; ++w)
        pages.emplace_back([&, w] {
            try {
                // The sockets are opened one by one here, because the main socket serves all runs
                // of a worker while the session socket closes with each run and must be opened
                // again.
                auto [main, client_id] = open_main_socket();
                const auto session_id = create_session(client_id);
                for (int run = 0; run < runs_each && failures[w].empty(); ++run) {
                    // Both numbers are in the name, as in release-3-7, so no two runs share a
                    // pipe.
                    const auto fifo = tmp.dir() / ("release-" + std::to_string(w) + "-" + std::to_string(run));
                    // Thrown to the catch below, since a gtest ASSERT would merely return from
                    // this thread's function.
                    if (::mkfifo(fifo.c_str(), 0666) != 0) throw std::runtime_error("mkfifo failed");
                    const json config = {
                        {"quiet", true},
                        {"exec",
                         {"sh", "-c", "read x; stty raw -echo; printf ready; read y < \"$1\"", "sh", fifo.string()}}};
                    WsClient terminal(endpoint, "/ws/session/" + session_id, std::string(test_token));
                    if (start("export", session_id, json{{"config", config}}).result() != http::status::no_content)
                        throw std::runtime_error("start refused");
                    terminal.send_text("\n");
                    SessionStream stream;
                    // Raw mode is on once "ready" arrives, so the flood of keys that follows meets
                    // a terminal that no longer gathers lines.
                    read_until(terminal, stream, "ready");
                    terminal.send_binary(std::string(1 << 20, 'k'));
                    std::ofstream(fifo) << "go\n";
                    stream = read_to_close(terminal, std::move(stream));
                    if (stream.texts != std::vector{end_line_0} || !stream.closed)
                        failures[w] = "run " + std::to_string(run) + " ended without its end line and close";
                    else if (main->read().payload != finish_line(session_id, true, std::nullopt))
                        failures[w] = "run " + std::to_string(run) + " had no finish message";
                }
            } catch (const std::exception& e) {
                failures[w] = e.what();
            }
        });
    for (auto& page : pages) page.join();
    for (int w = 0; w < workers; ++w) EXPECT_EQ(failures[w], "") << "page " << w;
    EXPECT_TRUE(back_to(before));
}

TEST_F(CommandRunTest, EveryByteOfFastExitingRunsArrivesBeforeTheEndLine) {
    // The program starts printing only once it has read a key, and keys reach it
    // only through an attached session socket, so nothing can be printed unseen.
    std::string expected = "\r\n";
    // The leading \r\n is the terminal's echo of the newline the page sends. The numbers add
    // 88,894 digits and 40,000 bytes of line ends, so a run must deliver 128,896 bytes, at least
    // 32 frames of up to 4096 bytes.
    for (int i = 1; i <= 20000; ++i) expected += std::to_string(i) + "\r\n";
    // exec puts seq in the shell's place, so the program is gone right after its last write.
    // Output still in the terminal at that moment must be read before the end line is sent.
    const json config = {{"quiet", true}, {"exec", {"sh", "-c", "read x; exec seq 1 20000"}}};
    constexpr int workers = 8, runs_each = 25;
    std::vector<std::string> failures(workers);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            try {
                auto [main, client_id] = open_main_socket();
                const auto session_id = create_session(client_id);
                for (int run = 0; run < runs_each && failures[w].empty(); ++run) {
                    WsClient terminal(endpoint, "/ws/session/" + session_id, std::string(test_token));
                    if (start("export", session_id, json{{"config", config}}).result() != http::status::no_content)
                        failures[w] = "start refused";
                    terminal.send_text("\n");
                    const auto stream = read_to_close(terminal);
                    if (stream.output != expected || stream.text_before_binary ||
                        stream.texts != std::vector{end_line_0} || !stream.closed)
                        failures[w] = "run " + std::to_string(run) + " got " + std::to_string(stream.output.size()) +
                                      " of " + std::to_string(expected.size()) + " bytes";
                    // Output must come in frames of 1 to 4096 bytes; an empty frame counts as a
                    // failure too.
                    for (const auto& frame : stream.binary_frames)
                        if (frame.empty() || frame.size() > 4096) failures[w] = "frame of " + std::to_string(frame.size());
                    if (read_json(*main).at("success") != true) failures[w] = "finish not successful";
                }
            } catch (const std::exception& e) {
                failures[w] = e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int w = 0; w < workers; ++w) EXPECT_EQ(failures[w], "") << "worker " << w;
}

}  // namespace
}  // namespace vemlar::test_support

namespace vemlar::test_support {
namespace {

TEST_F(CommandRunTest, StartIsRefusedForUnknownSessionsGoneClientsAndBadBodies) {
    auto page = open_page();
    auto [gone_main, gone_client] = open_main_socket();
    const auto orphan_session = create_session(gone_client);
    gone_main->close();
    // The session outlives its client. The test waits until the server has dropped the client, or
    // the start would still find it connected.
    ASSERT_TRUE(eventually([&] { return state.clients->with([&](auto& c) { return !c.contains(gone_client); }); }));
    struct Case {
        std::string command, session_id;
        json body;
        http::status status;
        std::string answer, out_line, err_line;
    };
    // The cases fail at different points: no such session, a session whose client is gone, and a
    // body without "config", since "Config" with a capital does not count. The first two log their
    // reason to standard output, the last one to standard error.
    const std::vector<Case> cases = {
        {"terminal", "no-such-session", json::object(), http::status::not_found, "Session not found",
         "[command] session not found: no-such-session\n", ""},
        {"init", orphan_session, json::object(), http::status::bad_request, "Client not connected",
         "[command] client not connected: " + gone_client + "\n", ""},
        {"export", page.session_id, json{{"Config", 1}}, http::status::internal_server_error,
         "missing 'config' in body for command 'export'", "",
         "[command] failed to prepare command: missing 'config' in body for command 'export'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.session_id);
        Response response;
        std::string out, err;
        {
            StreamCapture out_capture(1), err_capture(2);
            response = start(c.command, c.session_id, c.body);
            // Both streams are given back before the checks, so that gtest's own messages do not
            // end up in the captured text.
            err = err_capture.stop();
            out = out_capture.stop();
        }
        EXPECT_EQ(response.result(), c.status);
        EXPECT_EQ(response.body(), c.answer);
        EXPECT_EQ(out, "[command] start_command: command=" + c.command + ", session_id=" + c.session_id + "\n" +
                           c.out_line);
        EXPECT_EQ(err, c.err_line);
        // A refused start must not leave a directory behind, not even when the body is at fault.
        EXPECT_TRUE(tmp.run_dirs().empty());
    }
    // Nothing was started: the session has no input queue.
    EXPECT_FALSE(state.sessions->with([&](auto& s) { return s.at(page.session_id).input_tx.has_value(); }));
}

TEST_F(CommandRunTest, AProgramThatCannotStartLeavesItsDirectoryAndSendsNothing) {
    auto page = open_page();
    // The program is looked up in PATH, so a folder that does not exist makes the spawn fail. The
    // start is still answered with no_content, and the failure shows up only on standard error.
    ScopedVariable path("PATH", "/nonexistent-folder");
    StreamCapture err(2);
    ASSERT_EQ(start("export", page.session_id, json{{"config", {{"kept", true}}}}).result(), http::status::no_content);
    ASSERT_TRUE(err.wait_for("Failed to spawn PTY command: No such file or directory (os error 2)\n")) << err.text();
    page.terminal->send_text("discarded\n");
    const auto dirs = tmp.run_dirs();
    // Unlike a finished run, this one keeps its directory, with the config already written. That
    // is why the update-config below can still succeed.
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(read_file(dirs[0] / "vemlar.jsonc"), "{\n  \"kept\": true\n}");
    // The next frame on the main socket answers this message: no finish message came first.
    page.main->send_text(json{{"key", "update-config"}, {"sessionId", page.session_id}, {"config", "[1]"}}.dump());
    const auto answer = read_json(*page.main);
    EXPECT_EQ(answer.at("key"), "update-config-response");
    EXPECT_EQ(answer.at("success"), true);
}

TEST_F(CommandRunTest, DistributionIsReadAfreshForEveryStart) {
    auto page = open_page();
    // The setting changes after the page is open and just before the start, so a distribution
    // remembered from earlier would make the run succeed.
    ASSERT_TRUE(settings::set_setting(recording_handle(app), "wsl_distro", "Missing"));
    StreamCapture out(1);
    ASSERT_EQ(start("export", page.session_id, json{{"config", 1}}).result(), http::status::no_content);
    const auto stream = read_to_close(*page.terminal);
    // A missing distribution does not refuse the start. The message arrives as ordinary run
    // output, followed by the end line and finish message of a failed run.
    EXPECT_EQ(stream.output, "wsl.exe: there is no distribution named 'Missing'\r\n");
    EXPECT_EQ(stream.texts, std::vector<std::string>{end_line_1});
    EXPECT_EQ(page.main->read().payload, finish_line(page.session_id, false, std::nullopt));
}

}  // namespace
}  // namespace vemlar::test_support
