// The host installer writes the host's own /usr/local and /tmp/vemlar-install:
// every test here runs again inside a sandbox that has its own of both.
#include "commands/install_host.hpp"

#include <gtest/gtest.h>

#include "commands/download.hpp"
#include "commands/install_support.hpp"
#include "commands/install_wsl.hpp"
#include "commands/tarball.hpp"
#include "commands/tool_archive.hpp"
#include "support/host_sandbox.hpp"
#include "support/http_server.hpp"
#include "support/scoped_home.hpp"

namespace vemlar::commands {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using Lines = std::vector<std::string>;

// Anything but "aarch64" maps to "x64". The value becomes part of the requested path, as in
// "/channels/stable/vemlar-linux-x64.tar.gz".
const std::string ARCH = system::machine_name() == "aarch64" ? "arm64" : "x64";
// The space, quotes and command substitution would be split or expanded if the password were ever
// pasted into a shell command, so a successful install shows it arrives unchanged.
const std::string PASSWORD = "s3cret 'pass' $(x)";

// Inside the sandbox: a release server, a stand-in sudo that knows PASSWORD,
// and an application that records the page events.
struct HostInstall : testing::Test {
    // Only the named channel gets an answer, so asking for another one fails. The length header
    // gives the installer a total to compute percentages from.
    void serve(const std::string& channel, const std::string& archive_bytes) {
        server.on("/channels/" + channel + "/vemlar-linux-" + ARCH + ".tar.gz",
                  Reply{"200 OK", {"Content-Length: " + std::to_string(archive_bytes.size())}, {archive_bytes}});
    }
    std::string tool_archive(const std::string& tool = fixture_tool()) {
        write_tool_archive(home.root() / "release.tar.gz", tool);
        return read_file(home.root() / "release.tar.gz");
    }
    std::expected<void, std::string> install(const std::string& password, const std::string& channel = "stable") {
        return install_on_host(handle, password, channel, server.origin());
    }
    // The events, with the download's progress run (one per chunk, however the
    // body happened to arrive) folded into its last line when it never went back.
    Lines lines() {
        Lines folded;
        // The value -1 means no download line directly precedes. Any other event resets it, so two
        // separate download runs are not merged.
        int last = -1;
        for (const auto& line : app->lines()) {
            if (line.find("Downloading...") == std::string::npos) {
                folded.push_back(line);
                last = -1;
                continue;
            }
            const int percent = nlohmann::json::parse(line.substr(line.find('{'))).at("percent");
            // A line that is at least as high as the one before replaces it: 10, 40, 70 folds to
            // just 70. A drop is kept, so 40 followed by 30 leaves both lines and makes the
            // comparison with the expected list fail.
            if (last >= 0 && percent >= last) folded.pop_back();
            folded.push_back(line);
            last = percent;
        }
        return folded;
    }
    // The sudo calls' arguments, one per line.
    std::string sudo_calls() { return read_file(home.root() / "sudo-calls"); }

    // The events up to the point where sudo is started. The argument is the percentage of the last
    // download line, the one that survives folding; the tests here expect 70.
    static Lines start(int percent) {
        return {progress(2, "Detecting platform..."), progress(percent, "Downloading..."), output("Download complete"),
                progress(72, "Extracting..."), output("Extracting tarball..."), output("Extraction complete"),
                progress(82, "Installing..."), output("Installing to /usr/local/lib/vemlar...")};
    }
    // The events after the root commands have succeeded. Only the verification line varies: it
    // holds either the tool's version or the warning.
    static Lines success_end(const std::string& verified) {
        return {progress(94, "Installing..."), output("Symlink created at /usr/local/bin/vemlar"),
                progress(97, "Verifying..."), output(verified), progress(99, "Cleaning up..."), progress(100, "Done!"),
                output("Vemlar CLI installed successfully!"), done(true)};
    }

    // Order matters: path is built from bin's directory and handle from app. Whoever replaces app
    // during a test must replace handle too, or events keep going to the old recorder.
    ScopedHome home;
    TempDir bin;
    ScopedPath path{bin.path()};
    HttpServer server;
    std::shared_ptr<WatchedApp> app = std::make_shared<WatchedApp>();
    desktop::AppHandle handle{app};
};

// Puts a script named sudo into bin. Tests that derive from HostInstall directly leave bin without
// one, which is how the last test gets the system's sudo.
struct StandinSudo : HostInstall {
    StandinSudo() {
        write_file(home.root() / "password", PASSWORD);
        write_standin_sudo(bin.path(), home.root() / "password", home.root() / "sudo-calls");
    }
};

TEST_F(StandinSudo, InstallsTheChannelsArchiveAsRootWithThePasswordOnStandardInputOnly) {
    // Each test has two halves. Outside, it reruns itself in the sandbox and then inspects what
    // was left behind; inside, it does the real work. The return at the end of this block is
    // essential, since falling through would install into the machine's own directories.
    if (!HostSandbox::inside()) {
        HostSandbox box;
        box.expect_rerun_passes();
        // The link is read, not followed: its target is an absolute path, which outside the
        // sandbox would lead to the host's own /usr/local.
        EXPECT_EQ(fs::read_symlink(box.usr_local() / "bin" / "vemlar"), "/usr/local/lib/vemlar/bin/vemlar");
        EXPECT_EQ(read_file(box.usr_local() / "lib" / "vemlar" / "bin" / "vemlar"), fixture_tool());
        EXPECT_FALSE(fs::exists(box.tmp() / "vemlar-install"));
        return;
    }
    // Only beta is served, so the install can succeed only if the channel reaches the download
    // path.
    serve("beta", tool_archive());
    ASSERT_TRUE(install(PASSWORD, "beta")) << testing::PrintToString(app->lines());
    EXPECT_EQ(lines(), joined({start(70), success_end("Verified: 1.2.3-fixture")}));
    // Comparing the whole record also proves that sudo ran exactly once. With -S it reads the
    // password from standard input.
    EXPECT_EQ(sudo_calls(), "-S\n-p\nPassword:\nbash\n-c\n" + host_install_commands() + "\n");
    // Searches for the plain beginning of the password, which would still be found if the rest had
    // been quoted or escaped.
    EXPECT_EQ(sudo_calls().find("s3cret"), std::string::npos);
    EXPECT_FALSE(fs::exists("/tmp/vemlar-install"));
}

TEST_F(StandinSudo, AWrongPasswordIsToldApartFromOtherFailures) {
    if (!HostSandbox::inside()) {
        HostSandbox box;
        box.expect_rerun_passes();
        EXPECT_FALSE(fs::exists(box.usr_local() / "bin" / "vemlar"));
        return;
    }
    serve("stable", tool_archive());
    auto wrong = install("not it");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), WRONG_PASSWORD);
    // The list stops at sudo's own messages: a failed install reports through its return value and
    // sends no done event.
    EXPECT_EQ(lines(), joined({start(70), {output("Sorry, try again."),
                                                 output("sudo: 1 incorrect password attempt")}}));
    // Unlike after a success, the downloaded archive stays in place.
    EXPECT_TRUE(fs::exists("/tmp/vemlar-install/vemlar.tar.gz"));

    // A sudo that refuses for another reason: its words are the cause.
    write_script(bin.path() / "sudo", "echo 'done before' ; printf 'Password:\\n\\nno space left\\n' >&2; exit 1\n");
    // A new recorder starts with no events, so the second attempt is compared on its own.
    app = std::make_shared<WatchedApp>();
    handle = desktop::AppHandle(app);
    auto other = install(PASSWORD);
    ASSERT_FALSE(other);
    // The error carries what was written to standard error, without the trailing newline; "done
    // before" went to standard output and is left out.
    EXPECT_EQ(other.error(), "Install failed: Password:\n\nno space left");
    // As events, the prompt line and the blank line are dropped, and standard output is reported
    // too.
    EXPECT_EQ(lines(), joined({start(70), {output("done before"), output("no space left")}}));
}

TEST_F(StandinSudo, ArchivesThatWouldLandOutsideAreRefused) {
    if (!HostSandbox::inside()) {
        HostSandbox box;
        box.expect_rerun_passes();
        EXPECT_FALSE(fs::exists(box.usr_local() / "escaped"));
        return;
    }
    struct Case {
        std::vector<TarEntry> entries;
        std::string cause;
    };
    // Both the entry's own path and its link target are checked. From vemlar/link, "../../usr"
    // climbs out of vemlar and then out of the target folder, so it is refused although it is
    // relative.
    const std::vector<Case> cases{
        {{{TarEntry::file, "/usr/local/escaped", "x"}}, "'/usr/local/escaped' has an absolute path"},
        {{{TarEntry::file, "vemlar/../../escaped", "x"}}, "'vemlar/../../escaped' has a '..' component"},
        {{{TarEntry::symlink, "vemlar/link", "/usr/local"}}, "'vemlar/link' links to '/usr/local' outside the target"},
        {{{TarEntry::symlink, "vemlar/link", "../../usr"}}, "'vemlar/link' links to '../../usr' outside the target"},
        {{{TarEntry::hardlink, "vemlar/hard", "/etc/passwd"}},
         "'vemlar/hard' links to '/etc/passwd' outside the target"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        write_tgz(home.root() / "bad.tar.gz", c.entries);
        serve("stable", read_file(home.root() / "bad.tar.gz"));
        auto result = install(PASSWORD);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Extraction failed: " + c.cause);
        // Extraction happens before sudo is called, so a refused archive never gets as far as a
        // root command.
        EXPECT_EQ(sudo_calls(), "");
    }
    // A link that stays inside is fine.
    write_tgz(home.root() / "ok.tar.gz", {{TarEntry::folder, "vemlar/bin", "", 0755},
                                          {TarEntry::file, "vemlar/bin/real", fixture_tool(), 0755},
                                          {TarEntry::symlink, "vemlar/bin/vemlar", "real", 0755},
                                          {TarEntry::symlink, "vemlar/lib/up", "../bin/real", 0755}});
    EXPECT_TRUE(unpack_tarball(home.root() / "ok.tar.gz", home.root() / "out"));
    // Read through the link: from vemlar/lib, "../bin/real" resolves to vemlar/bin/real, still
    // inside the target. The archive has no entry for the lib folder, so unpacking has to create
    // it.
    EXPECT_EQ(read_file(home.root() / "out" / "vemlar" / "lib" / "up"), fixture_tool());
    write_file(home.root() / "junk", "junk");
    EXPECT_EQ(unpack_tarball(home.root() / "junk", home.root() / "out").error(),
              "Failed to open tarball: Unrecognized archive format");
    // Half an archive still begins like a valid one, so it opens and fails only while being read.
    // Junk and a missing file fail at opening, which has a different prefix.
    auto half = tool_archive();
    write_file(home.root() / "half", half.substr(0, half.size() / 2));
    EXPECT_TRUE(unpack_tarball(home.root() / "half", home.root() / "out").error().starts_with("Extraction failed: "));
    EXPECT_TRUE(unpack_tarball(home.root() / "missing", home.root() / "out").error().starts_with("Failed to open tarball: "));
}

TEST_F(StandinSudo, AVerificationThatFailsOnlyWarnsAndDownloadsFailAsInWsl) {
    if (!HostSandbox::inside()) {
        HostSandbox box;
        box.expect_rerun_passes();
        return;
    }
    // This tool exits with 1 when it is run to verify the install. The files are already in place
    // by then, so the install still ends with done(true).
    serve("stable", tool_archive("#!/bin/sh\nexit 1\n"));
    ASSERT_TRUE(install(PASSWORD));
    EXPECT_EQ(lines(), joined({start(70), success_end(std::string(VERIFY_WARNING))}));

    app = std::make_shared<WatchedApp>();
    handle = desktop::AppHandle(app);
    auto missing = install(PASSWORD, "nightly");
    EXPECT_EQ(missing.error(), "Download failed: HTTP 404 Not Found");
    // The refused request yields no download line at all, only the first step.
    EXPECT_EQ(app->lines(), Lines{progress(2, "Detecting platform...")});
}

// Built for Windows, the host installation is refused after its first step,
// the directory made and the password unused.
TEST_F(StandinSudo, OnWindowsTheHostInstallIsUnsupported) {
    if (!HostSandbox::inside()) {
        HostSandbox box;
        box.expect_rerun_passes();
        EXPECT_TRUE(fs::is_directory(box.tmp() / "vemlar-install"));
        return;
    }
    // A leftover from an earlier install, which must be gone afterwards.
    fs::create_directories("/tmp/vemlar-install/old");
    // The second round starts with the directory the first one made and must end the same way.
    for (int i = 0; i < 2; ++i) {
        auto result = install_on_host(handle, PASSWORD, "stable", server.origin(), "windows");
        EXPECT_EQ(result.error(), "Unsupported OS: windows");
    }
    EXPECT_EQ(app->lines(), (Lines{progress(2, "Detecting platform..."), progress(2, "Detecting platform...")}));
    EXPECT_TRUE(fs::is_empty("/tmp/vemlar-install"));
    // The refusal comes before anything is downloaded.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(sudo_calls(), "");
}

// The real sudo, as root: it asks for no password and runs the commands.
TEST_F(HostInstall, InstallsThroughTheRealSudoAsRoot) {
    // Checked before the sandbox is set up, so without root the test is skipped and no rerun is
    // started.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!HostSandbox::inside()) {
        HostSandbox box;
        box.expect_rerun_passes();
        EXPECT_EQ(read_file(box.usr_local() / "lib" / "vemlar" / "bin" / "vemlar"), fixture_tool());
        return;
    }
    serve("stable", tool_archive());
    ASSERT_TRUE(install("ignored by sudo for root")) << testing::PrintToString(app->lines());
    EXPECT_EQ(lines(), joined({start(70), success_end("Verified: 1.2.3-fixture")}));
}

}  // namespace
}  // namespace vemlar::commands
