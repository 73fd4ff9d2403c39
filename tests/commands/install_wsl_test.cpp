/*
 * Runs installs into a sandboxed WSL distribution, with a local HTTP server in place of the
 * release host, and compares the events with the expected ones in order. A test sets up a reply on
 * the server, calls install, then looks at the lines the app recorded, the tool inside the
 * distribution, the stored setting and the temporary folder. Expected lines come in fragments, one
 * per stage, joined around whatever differs in that test. The server can hold back a later piece
 * until the app has recorded the earlier ones, which ties the server's pace to the events and
 * keeps the progress lines predictable.
 */
#include "commands/install_wsl.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/download.hpp"
#include "commands/fake_program.hpp"
#include "commands/install_support.hpp"
#include "commands/tool_archive.hpp"
#include "platform/wsl/test_distribution.hpp"
#include "settings/settings.hpp"
#include "support/http_server.hpp"
#include "support/scoped_home.hpp"

namespace vemlar::commands {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using Lines = std::vector<std::string>;

const std::string X64_PATH = "/channels/stable/vemlar-linux-x64.tar.gz";

fs::path made(fs::path dir) {
    fs::create_directories(dir);
    return dir;
}

// `bytes` cut into `count` pieces of nearly equal length.
std::vector<std::string> pieces_of(const std::string& bytes, std::size_t count) {
    std::vector<std::string> pieces;
    // Rounded up, so there are never more than `count` pieces: 10 bytes in 4 pieces gives size 3
    // and pieces of 3, 3, 3 and 1. Short input can give fewer, as 5 bytes in 4 pieces become 2, 2
    // and 1. `count` must not be zero.
    const std::size_t size = (bytes.size() + count - 1) / count;
    for (std::size_t at = 0; at < bytes.size(); at += size) pieces.push_back(bytes.substr(at, size));
    return pieces;
}

// The progress lines of a download whose pieces each arrive as one chunk.
Lines progress_of(const std::vector<std::string>& pieces, double span) {
    std::size_t total = 0, count = 0;
    for (const auto& piece : pieces) total += piece.size();
    Lines lines;
    for (const auto& piece : pieces) {
        count += piece.size();
        // `count` is the running total, and the cast to int cuts the fraction off. With span 60,
        // two equal pieces give 35 and 65; the 5 is where the download's share of the bar starts.
        lines.push_back(progress(static_cast<int>(static_cast<double>(count) / total * span + 5), "Downloading..."));
    }
    return lines;
}

class InstallIntoWsl : public testing::Test {
protected:
    // The archive in `count` pieces, each sent once the one before has been
    // reported, so every piece is one chunk.
    std::vector<std::string> serve(HttpServer& on, const std::string& archive_bytes, std::size_t count = 4,
                                   bool with_length = true) {
        auto pieces = pieces_of(archive_bytes, count);
        Reply reply{"200 OK", with_length ? Lines{"Content-Length: " + std::to_string(archive_bytes.size())} : Lines{},
                    pieces};
        // Before piece i the server waits until i download events are recorded, one for each
        // earlier piece. Without a stated length no such event comes, and each wait would run to
        // its 60-second limit, so the hook is left out. The lambda holds its own copy of the
        // pointer and keeps watching this app even if the fixture's is replaced.
        if (with_length)
            reply.before_piece = [app = app](std::size_t i) { app->wait_for("Downloading...", i); };
        on.on(X64_PATH, std::move(reply));
        return pieces;
    }
    std::string tool_archive(const std::string& tool = fixture_tool()) {
        const auto file = home.root() / "release.tar.gz";
        write_tool_archive(file, tool);
        return read_file(file);
    }
    std::expected<void, std::string> install(const HttpServer& from, const std::string& distro = "Box") {
        return install_into_wsl(handle, distro, from.origin());
    }
    // Matches the installer's folder only while TMPDIR names the fixture's `tmp`. A test that
    // points TMPDIR elsewhere can't use this or after_download().
    fs::path install_dir() const { return tmp / "vemlar-install"; }
    // Empty means the key was never written, which lets the failure tests tell "nothing stored"
    // from a stored name.
    std::optional<std::string> stored_distro() {
        auto settings = settings::load_settings(handle);
        if (!settings.contains("wsl_distro")) return std::nullopt;
        return settings["wsl_distro"].get<std::string>();
    }
    // The lines up to the download, for `url` and the distribution "Box".
    static Lines before_download(const std::string& url, const std::string& arch = "x64") {
        return {progress(2, "Detecting platform..."), output("Platform detected: linux/" + arch + " (WSL distro: Box)"),
                progress(3, "Preparing..."), output("Downloading from " + url)};
    }
    // The archive's path as the distribution sees it. It is joined as text because the host path
    // is absolute, and the path operator / would drop "/mnt" in front of an absolute right side.
    Lines after_download() const {
        return {output("Download complete"), progress(67, "Installing into WSL..."),
                output("Installing from /mnt" + (install_dir() / "vemlar.tar.gz").string() + " into Box...")};
    }
    // Stops before the outcome of the verification, since that line differs between tests: a
    // version or a warning.
    static Lines after_install() {
        return {output("Symlink created at /usr/local/bin/vemlar"), progress(92, "Verifying...")};
    }
    static Lines success_end() {
        return {progress(97, "Cleaning up..."), progress(100, "Done!"),
                output("Vemlar CLI installed successfully into WSL!"), done(true)};
    }
    void expect_tool_installed(const wsl::Distribution& distro, const std::string& tool = fixture_tool()) {
        // The link is compared by its text and not followed: its target is a path inside the
        // distribution, and following it from here would end up in the host's own /usr/local. The
        // tool is therefore read separately, through the sandbox's folder.
        EXPECT_EQ(fs::read_symlink(distro.usr_local() / "bin" / "vemlar"), "/usr/local/lib/vemlar/bin/vemlar");
        EXPECT_EQ(read_file(distro.usr_local() / "lib" / "vemlar" / "bin" / "vemlar"), tool);
    }
    // A tool small enough that each piece of its archive is one chunk.
    static constexpr const char* SMALL_TOOL = "#!/bin/sh\necho 9.9.9-small\n";

    // Members are built in this order, and the order matters: `tmp` lies under `home`, TMPDIR
    // needs `tmp` to exist, `box` comes from `wsl`, and `handle` wraps `app`. A test that replaces
    // `app` must also replace `handle`, or events keep going to the old one.
    ScopedHome home;
    fs::path tmp = made(home.root() / "tmp");
    ScopedVariable tmpdir{"TMPDIR", tmp.string()};
    ScopedWsl wsl;
    wsl::Distribution box = wsl.sandbox("Box");
    std::shared_ptr<WatchedApp> app = std::make_shared<WatchedApp>();
    desktop::AppHandle handle{app};
};

TEST_F(InstallIntoWsl, InstallsReportsEveryStepAndStoresTheDistribution) {
    HttpServer server;
    const auto pieces = serve(server, tool_archive(SMALL_TOOL));
    fs::create_directories(install_dir() / "stale");  // a failed run's leftover
    ASSERT_TRUE(install(server)) << testing::PrintToString(app->lines());
    EXPECT_EQ(app->lines(), joined({before_download(server.origin() + X64_PATH), progress_of(pieces, 60),
                                    after_download(), after_install(), {output("Verified: 9.9.9-small")},
                                    success_end()}));
    expect_tool_installed(box, SMALL_TOOL);
    EXPECT_EQ(stored_distro(), "Box");
    EXPECT_FALSE(fs::exists(install_dir()));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].starts_with("GET " + X64_PATH + " HTTP/1.1\r\n"));
}

TEST_F(InstallIntoWsl, WithoutAStatedLengthProgressGoesFromPreparingToInstalling) {
    HttpServer server;
    serve(server, tool_archive(), 3, false);
    ASSERT_TRUE(install(server));
    // With no length there is nothing to divide by, so no "Downloading..." line appears and the
    // percentage jumps from 3 to 67.
    EXPECT_EQ(app->lines(), joined({before_download(server.origin() + X64_PATH), after_download(), after_install(),
                                    {output("Verified: 1.2.3-fixture")}, success_end()}));
    expect_tool_installed(box);
}

// TLS with a certificate the system store is told to trust for this test only.
TEST_F(InstallIntoWsl, DownloadsOverHttps) {
    const auto identity = TlsIdentity::make(home.root());
    ScopedVariable trust("SSL_CERT_FILE", identity.certificate.string());
    HttpServer server(identity);
    serve(server, tool_archive(), 2);
    ASSERT_TRUE(install(server)) << testing::PrintToString(app->lines());
    expect_tool_installed(box);
    EXPECT_EQ(app->lines().back(), done(true));
}

// A 6,000-byte body in 100-byte chunks: 6 after the first, 65 after the last.
TEST_F(InstallIntoWsl, EachChunkOfAStatedLengthMovesTheProgress) {
    HttpServer server;
    const auto pieces = serve(server, std::string(6000, 'x'), 60);
    ASSERT_FALSE(install(server));  // no archive, but every chunk was reported
    const auto lines = app->lines();
    // The four lines of before_download() come first, then one per chunk, so positions 4 to 63 are
    // the 60 chunks. What follows belongs to the failing install and is not looked at.
    const Lines downloading(lines.begin() + 4, lines.begin() + 64);
    EXPECT_EQ(downloading, progress_of(pieces, 60));
    EXPECT_EQ(downloading.front(), progress(6, "Downloading..."));
    EXPECT_EQ(downloading.back(), progress(65, "Downloading..."));
}

// The temporary folder is the user's: a quote, a blank or "$(...)" in it must
// reach tar as part of the name, never as shell text run as root.
TEST_F(InstallIntoWsl, ArchivePathReachesTarUnchangedWhateverItHolds) {
    const auto odd = made(tmp / "it's a $(touch \"pwned\") `touch pwned2` dir");
    ScopedVariable odd_tmpdir("TMPDIR", odd.string());
    HttpServer server;
    serve(server, tool_archive());
    ASSERT_TRUE(install(server)) << testing::PrintToString(app->lines());
    expect_tool_installed(box);
    // Both names are relative, so a command that did run would leave its file in its shell's
    // working directory; the likely ones are searched. "pwned" would come from the "$(...)" form
    // and "pwned2" from the backquotes.
    for (const auto& dir : {box.tmp(), fs::current_path(), box.folder})
        for (auto name : {"pwned", "pwned2"}) EXPECT_FALSE(fs::exists(dir / name)) << dir / name;
    // A quote in the path closes the quoted text, adds an escaped quote and opens it again. The
    // old tree must go before the copy, because cp -r into an existing folder would put the new
    // one inside it, at /usr/local/lib/vemlar/vemlar. The && chain stops at the first step that
    // fails.
    EXPECT_EQ(wsl_install_script("/a'b"),
              "mkdir -p /tmp/vemlar-install && tar -xzf '/a'\\''b' -C /tmp/vemlar-install && mkdir -p /usr/local/lib "
              "/usr/local/bin && rm -rf /usr/local/lib/vemlar && cp -r /tmp/vemlar-install/vemlar "
              "/usr/local/lib/vemlar && rm -f /usr/local/bin/vemlar && ln -sf /usr/local/lib/vemlar/bin/vemlar "
              "/usr/local/bin/vemlar && rm -rf /tmp/vemlar-install");
}

TEST_F(InstallIntoWsl, DownloadFailuresEndTheInstallWithTheirCause) {
    struct Case {
        std::string name;
        std::optional<Reply> reply;  // none: nothing listens
        std::string error_start;
        bool archive_left;
    };
    // A bad status ends the install before an archive is written, while a body that breaks off
    // leaves the partial file behind. The cut reply promises 1000 bytes but holds 500. The 599
    // case shows that the error names the code itself and ignores the "Whatever" the server sent.
    const std::vector<Case> cases{
        {"404", Reply{"404 Not Found", {"Content-Length: 9"}, {"not found"}}, "Download failed: HTTP 404 Not Found",
         false},
        {"unknown code", Reply{"599 Whatever", {"Content-Length: 0"}}, "Download failed: HTTP 599 <unknown status code>",
         false},
        {"cut mid-body", Reply{"200 OK", {"Content-Length: 1000"}, {std::string(250, 'x'), std::string(250, 'x')}},
         "Download error: ", true},
        {"no server", std::nullopt, "Download failed: ", false},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // A new app per case, so that the lines of one case don't run into the next.
        app = std::make_shared<WatchedApp>();
        handle = desktop::AppHandle(app);
        fs::create_directories(install_dir() / "stale");
        std::string origin;
        std::expected<void, std::string> result;
        if (c.reply) {
            HttpServer server;
            if (c.name == "cut mid-body") {
                // Cut once the head and a first chunk have surely arrived.
                c.reply->cut = true;
                c.reply->before_piece = [this](std::size_t) { app->wait_for("Downloading...", 1); };
            }
            server.on(X64_PATH, *c.reply);
            origin = server.origin();
            result = install(server);
        } else {
            std::optional<HttpServer> gone(std::in_place);
            origin = gone->origin();
            // The server is started only to obtain an origin, then destroyed before the install,
            // so the connection finds nobody listening there.
            gone.reset();
            result = install_into_wsl(handle, "Box", origin);
        }
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
        // The status errors have a fixed text. The other two end in a cause from the network
        // layer, so only their start is compared.
        if (c.name == "404" || c.name == "unknown code") {
            EXPECT_EQ(result.error(), c.error_start);
        }
        auto lines = app->lines();
        // The cut case reports some chunks and the others none; with those lines removed, one
        // expectation fits all four.
        std::erase_if(lines, [](const std::string& line) { return line.find("Downloading...") != std::string::npos; });
        EXPECT_EQ(lines, before_download(origin + X64_PATH));
        // The leftover is gone even though the install failed, so the folder is cleared before the
        // download and not only after a success.
        EXPECT_FALSE(fs::exists(install_dir() / "stale"));
        EXPECT_EQ(fs::exists(install_dir() / "vemlar.tar.gz"), c.archive_left);
        EXPECT_FALSE(stored_distro());
    }
}

TEST_F(InstallIntoWsl, AFailedInstallReportsItsOutputThenFailsAndLeavesTheArchive) {
    HttpServer server;
    const auto pieces = serve(server, "this is not a gzip archive", 1);
    auto result = install(server);
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().starts_with("WSL install failed: ")) << result.error();
    // "WSL install failed: " is 20 characters long; the rest must be the very text that was also
    // sent as an output event.
    const std::string cause = result.error().substr(20);
    EXPECT_NE(cause.find("gzip"), std::string::npos) << cause;
    EXPECT_EQ(app->lines(), joined({before_download(server.origin() + X64_PATH), progress_of(pieces, 60),
                                    after_download(), {output(cause)}}));
    EXPECT_EQ(read_file(install_dir() / "vemlar.tar.gz"), "this is not a gzip archive");
    EXPECT_FALSE(stored_distro());
}

TEST_F(InstallIntoWsl, AVerificationThatFailsOnlyWarns) {
    HttpServer server;
    serve(server, tool_archive("#!/bin/sh\nexit 1\n"), 1);
    ASSERT_TRUE(install(server));
    const auto lines = app->lines();
    ASSERT_GE(lines.size(), 5u);
    // The warning plus the four lines of success_end(). The install still counts as a success, and
    // the distribution is stored.
    EXPECT_EQ(Lines(lines.end() - 5, lines.end()),
              joined({{output(std::string(VERIFY_WARNING))}, success_end()}));
    EXPECT_EQ(stored_distro(), "Box");
}

TEST_F(InstallIntoWsl, ASettingThatCannotBeStoredFailsAfterTheCleanUp) {
    HttpServer server;
    serve(server, tool_archive(), 1);
    write_file(home.root() / "not-a-folder", "");
    // A plain file stands where the data folder should be, so no folder can be created below it
    // and saving the settings fails.
    ScopedVariable data_home("XDG_DATA_HOME", (home.root() / "not-a-folder").string());
    auto result = install(server);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to save distro setting: ")) << result.error();
    // The failure comes between 97 and 100: no "done" event follows, and the caller learns of it
    // from the returned error. The tool stays installed.
    EXPECT_EQ(app->lines().back(), progress(97, "Cleaning up..."));
    expect_tool_installed(box);
    EXPECT_FALSE(fs::exists(install_dir()));
}

TEST_F(InstallIntoWsl, WithoutWslNothingIsDownloaded) {
    TempDir empty;
    ScopedPath only(empty.path(), true);
    HttpServer server;
    serve(server, tool_archive());
    auto result = install(server);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to query WSL arch: ")) << result.error();
    EXPECT_GT(result.error().size(), std::string("Failed to query WSL arch: ").size());
    EXPECT_EQ(app->lines(), Lines{progress(2, "Detecting platform...")});
    EXPECT_TRUE(server.requests().empty());
}

// A "wsl.exe" that answers every call alike shows how its answers are read.
TEST_F(InstallIntoWsl, ArchitectureAndInstallOutputAreReadAsTheyCame) {
    TempDir bin;
    FakeProgram fake(bin.path(), "wsl.exe");
    ScopedPath path(bin.path());
    struct Case {
        std::string stdout_bytes;
        int code;
        std::string arch;
        Lines install_output;
    };
    // The same answer serves as both the machine name and the install's output. Only the exact
    // "aarch64", once trimmed, gives arm64; anything else, even a failed query, falls back to x64.
    // Output is trimmed at its end and sent as one event even when it has several lines, and blank
    // output still gives one empty line.
    const std::vector<Case> cases{
        {"aarch64\n", 0, "arm64", {output("aarch64")}},
        {"AARCH64\n", 0, "x64", {output("AARCH64")}},
        {"arm64", 0, "x64", {output("arm64")}},
        {"", 1, "x64", {}},
        {" \n\t ", 0, "x64", {output("")}},
        {"line one\nline two\n", 0, "x64", {output("line one\nline two")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stdout_bytes);
        fake.answer(c.stdout_bytes, c.code);
        app = std::make_shared<WatchedApp>();
        handle = desktop::AppHandle(app);
        HttpServer server;
        const std::string url_path = "/channels/stable/vemlar-linux-" + c.arch + ".tar.gz";
        server.on(url_path, Reply{"200 OK", {"Content-Length: 4"}, {"data"}});
        auto result = install(server);
        auto lines = app->lines();
        // Four lines before the download, at least one chunk and three after it make eight.
        ASSERT_GE(lines.size(), 8u) << testing::PrintToString(lines);
        EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4), before_download(server.origin() + url_path, c.arch));
        const auto installing = std::find(lines.begin(), lines.end(), after_download().back());
        ASSERT_NE(installing, lines.end());
        if (c.code != 0) {
            EXPECT_EQ(result.error(), "WSL install failed: ");
            EXPECT_EQ(Lines(installing + 1, lines.end()), c.install_output);
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        const auto symlink = std::find(lines.begin(), lines.end(), after_install().front());
        EXPECT_EQ(Lines(installing + 1, symlink), c.install_output);
    }
    const auto calls = fake.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], (Lines{"-d", "Box", "--", "uname", "-m"}));
    // The script after "-c" is left out of the comparison. Only this call asks for root; the query
    // before it and the version check after it name no user.
    EXPECT_EQ(Lines(calls[1].begin(), calls[1].begin() + 7), (Lines{"-d", "Box", "--user", "root", "--", "bash", "-c"}));
    EXPECT_EQ(calls[2], (Lines{"-d", "Box", "--", "/usr/local/bin/vemlar", "--version"}));
}

// Two installs would share one temporary folder: the second is refused at
// once and touches nothing, and the first goes on.
TEST_F(InstallIntoWsl, ASecondInstallWhileOneRunsIsRefused) {
    HttpServer server;
    const auto archive = tool_archive();
    std::promise<void> go;
    auto release = go.get_future().share();
    Reply reply{"200 OK", {"Content-Length: " + std::to_string(archive.size())}, pieces_of(archive, 2)};
    // The reply is copied into the server, so the lambda must be copyable: a shared future is, a
    // plain one is not. One set_value() then releases every wait.
    reply.before_piece = [release](std::size_t) { release.wait(); };
    server.on(X64_PATH, reply);
    // The async policy is needed: a deferred call would not start until get(), and the wait below
    // would never see any progress.
    auto first = std::async(std::launch::async, [&] { return install(server); });
    // The whole first half may come in several reads: wait for its last one,
    // so that nothing of the first install moves while the second is tried.
    ASSERT_TRUE(app->wait_for(download_progress(2, 60).front(), 1));
    // The line waited for says 35, from 1/2 * 60 + 5. A read that ends short of the half still
    // gives 34 or less, so now the first install is held at the server.
    const auto before = app->lines();
    auto second = install(server);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), INSTALL_ALREADY_RUNNING);
    EXPECT_EQ(app->lines(), before);
    EXPECT_TRUE(fs::exists(install_dir() / "vemlar.tar.gz"));
    go.set_value();
    ASSERT_TRUE(first.get());
    expect_tool_installed(box);
    EXPECT_EQ(server.requests().size(), 1u);
}

// The fraction is cut, not rounded: 99 of 6000 bytes gives 5.99 and so 5. More bytes than stated
// would pass 100, and the result stops at 255.
TEST(DownloadPercent, SpreadsTheStatedLengthOverItsSpan) {
    EXPECT_EQ(download_percent(100, 6000, 60), 6);
    EXPECT_EQ(download_percent(6000, 6000, 60), 65);
    EXPECT_EQ(download_percent(6000, 6000, 65), 70);
    EXPECT_EQ(download_percent(99, 6000, 60), 5);
    EXPECT_EQ(download_percent(1'000'000, 1, 60), 255);
    EXPECT_EQ(arch_name("aarch64"), "arm64");
    EXPECT_EQ(arch_name("x86_64"), "x64");
    EXPECT_EQ(release_url("https://h", "beta", "arm64"), "https://h/channels/beta/vemlar-linux-arm64.tar.gz");
}

}  // namespace
}  // namespace vemlar::commands
