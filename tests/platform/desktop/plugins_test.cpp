// The plugins' page commands through the headless backend, under the access
// rules the application ships: the opener's scope and its handlers, the OAuth
// redirect listener, and the updater's page flow up to the install.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <future>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "context/access_tables.hpp"
#include "context/deployment.hpp"
#include "desktop/headless.hpp"
#include "desktop/plugins/oauth/oauth.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/minisign_tool.hpp"
#include "support/scoped_env.hpp"
#include "updater/release.hpp"
#include "platform/desktop/page_app_config.hpp"
#include "platform/desktop/recording_opener.hpp"

using namespace vemlar;
using namespace vemlar::desktop;
using nlohmann::json;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using test_support::shipped_tables;

namespace {

// Undoes the escaping of opener::file_uri so a test can compare the result with the original path.
// Each %XX becomes one byte, so "%2C" gives 0x2C, a comma, and everything else is copied, "+"
// included. A "%" followed by two characters that do not start a hex number makes std::stoi throw.
std::string percent_decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: for "%41" the test is 0 + 2 < 3. A "%" with fewer
        // than two characters after it is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // Passes the two digits; the loop's own ++i passes the "%".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Serves both as the content of the window "main" and as the page that call() names by default, so
// commands are judged as coming from an origin the shipped access rules grant.
const std::string DASHBOARD_PAGE = std::string(PRODUCTION_DASHBOARD_URL) + "/workspace?tab=1";

struct Plugins : ::testing::Test {
    std::shared_ptr<HeadlessApp> app;
    fs::path folder = test_support::make_temp_dir("vemlar-plugins-");

    // Copies plugin_settings into the config before the app is built, so a derived fixture has to
    // fill the map before it calls this; later changes to the map do not reach the app.
    void SetUp() override {
        AppConfig config;
        config.identifier = "com.example.plugins";
        // The updater tests lean on these values: "0.8.1" comes back as currentVersion and is what
        // an offered release is compared with, and "tgz" must match the package kind in the
        // manifest entry that serve() writes.
        config.info = {"Vemlar", "0.8.1", "tgz"};
        config.access = &shipped_tables();
        config.plugins.settings = plugin_settings;
        app = HeadlessApp::build(Builder(), config);
        WindowSpec spec;
        spec.label = "main";
        spec.content = ExternalUrl{DASHBOARD_PAGE};
        spec.title = "main";
        ASSERT_TRUE(app->create_window(spec));
    }
    // The app is stopped before its folder goes, so nothing it still runs can find the files
    // missing.
    void TearDown() override {
        app->shutdown();
        test_support::remove_tree(folder);
    }

    // Calls `key` from the dashboard page in "main" and waits for the answer,
    // running what the command posts to the UI thread meanwhile.
    Settlement call(std::string key, json args = json::object(), const std::string& page = DASHBOARD_PAGE) {
        auto settled = app->invoke("main", page, std::move(key), std::move(args));
        // An answer from another thread wakes the pump like posted work does.
        std::thread waker([settled, app = app] {
            settled.wait();
            app->run_on_ui([] {});
        });
        // The predicate only peeks with a zero wait, so the UI thread stays free to run posted
        // work. It is looked at again when the pump wakes, which is why the waker posts an empty
        // task once the answer is there.
        app->pump_until([&] { return settled.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                        std::chrono::seconds(30));
        // The thread must be joined before its std::thread object is destroyed, or the process
        // terminates.
        waker.join();
        return settled.get();
    }

    // Settings by plugin name, such as "updater"; empty unless a derived fixture fills it before
    // Plugins::SetUp().
    std::map<std::string, json> plugin_settings;
};

// --- the opener -------------------------------------------------------------

struct Opener : Plugins {
    // Being a member, it is in place before SetUp() builds the app and is destroyed only after
    // TearDown() has shut the app down, so the real desktop handlers are not reachable while a
    // test's app runs.
    test_support::RecordingOpenerInPlace recorder;
};

// Runs both lists through the command and then compares what the recorder got, so a URL that was
// refused in the answer but still opened would also fail the test.
TEST_F(Opener, OpensOnlyMailTelephoneAndWebAddresses) {
    const std::vector<std::string> allowed{"https://example.com/docs?q=1#top", "http://example.com",
                                           "mailto:someone@example.com?subject=hi", "tel:+41 44 000 00 00",
                                           "http://localhost:51050/anything", "https://"};
    // Near misses count as much as foreign schemes here: one slash instead of two, a leading
    // space, and the empty string are all refused.
    const std::vector<std::string> refused{"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/",
                                           "data:text/html,<p>x</p>", "https:/example.com", " https://example.com",
                                           "vemlar://localhost/splashscreen.html", "smb://server/share", ""};
    for (const auto& url : allowed) {
        auto answer = call("plugin:opener|open_url", {{"url", url}});
        EXPECT_TRUE(answer.ok) << url << ": " << answer.value;
    }
    for (const auto& url : refused) {
        auto answer = call("plugin:opener|open_url", {{"url", url}});
        EXPECT_FALSE(answer.ok) << url;
        // The refusal repeats the address unchanged, so for the empty one the message ends in the
        // space after "url".
        EXPECT_EQ(answer.value, "Not allowed to open url " + url);
    }
    EXPECT_EQ(recorder->opened(), allowed) << "only the allowed addresses reached the handler";

    // Another program of the page's choosing is never started.
    EXPECT_FALSE(call("plugin:opener|open_url", {{"url", "https://example.com"}, {"with", "/bin/sh"}}).ok);
    // A page outside the granted origins is refused before the scope is looked at.
    auto foreign = call("plugin:opener|open_url", {{"url", "https://example.com"}}, "https://elsewhere.invalid/");
    // The address itself is within the scope, so this wording shows that the refusal came from the
    // access rules for the calling page and not from the opener's own check.
    EXPECT_EQ(foreign.value, "Command plugin:opener|open_url not allowed by ACL");
    // Still the count from the first loop: neither the call with a program nor the one from the
    // foreign page added an entry.
    EXPECT_EQ(recorder->opened().size(), allowed.size());
}

// Covers both argument forms, a "paths" list and a single "path", and a folder as well as a file.
TEST_F(Opener, RevealsExistingAbsolutePathsOnly) {
    test_support::write_file(folder / "report.txt", "x");
    EXPECT_TRUE(call("plugin:opener|reveal_item_in_dir", {{"paths", {(folder / "report.txt").string()}}}).ok);
    EXPECT_TRUE(call("plugin:opener|reveal_item_in_dir", {{"path", folder.string()}}).ok);
    // The second path is relative. A file of that name exists in the test's folder, yet the answer
    // is the same as for a missing one.
    for (const auto& path : {(folder / "missing.txt").string(), std::string("report.txt")}) {
        auto answer = call("plugin:opener|reveal_item_in_dir", {{"paths", {path}}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "path does not exist: " + path);
    }
    // The recorder saw the two accepted calls in order, and neither refused path.
    EXPECT_EQ(recorder->revealed(), (std::vector<fs::path>{folder / "report.txt", folder}));
}

// Reads one line from a FIFO this process also holds open for writing (so
// reads never see its end); empty after `limit`.
std::string next_line(int fd, std::string& pending, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pending.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) return {};
        char buffer[512];
        auto n = ::read(fd, buffer, sizeof buffer);
        // The descriptor is non-blocking, so a read may bring nothing; the loop then polls again
        // for the time that is left.
        if (n > 0) pending.append(buffer, std::size_t(n));
    }
    auto end = pending.find('\n');
    auto line = pending.substr(0, end);
    // Drops the line and its newline but keeps what follows for the next call, since one read can
    // bring more than one line: "a\nb" returns "a" and leaves "b".
    pending.erase(0, end + 1);
    return line;
}

// The freedesktop handlers for real, with stand-ins for `xdg-open` and
// `gdbus` first on PATH that only report how they were started.
TEST(FreedesktopOpener, StartsTheDefaultHandlerAndAsksTheFileManager) {
    const fs::path folder = test_support::make_temp_dir("vemlar-opener-");
    const fs::path bin = folder / "bin", log = folder / "log";
    fs::create_directories(bin);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    // O_RDWR keeps a writer open, so the FIFO never reports its end between stand-ins.
    const int fd = ::open(log.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // Writes a shell script that reports its name and then each argument in its own angle
    // brackets, so argument boundaries show and an empty argument appears as "<>". The exit code
    // is what the opener under test gets to see, and calling this again for a name replaces the
    // script.
    auto stand_in = [&](const std::string& name, int code) {
        test_support::write_file(bin / name, "#!/bin/sh\nprintf '%s' \"" + name +
                                                 "\" >\"$OPENER_LOG\"\nfor a; do printf ' <%s>' \"$a\" "
                                                 ">\"$OPENER_LOG\"; done\necho >\"$OPENER_LOG\"\nexit " +
                                                 std::to_string(code) + "\n");
        // Without the execute bit the script could not be started from PATH.
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    stand_in("xdg-open", 0);
    // Exit code 1 plays a session bus on which no file manager answered.
    stand_in("gdbus", 1);
    test_support::ScopedPath path(bin);
    test_support::ScopedVariable where("OPENER_LOG", log.string());
    auto handlers = opener::freedesktop_opener();
    std::string pending;

    ASSERT_TRUE(handlers->open_url("https://example.com/a b?c=d&e"));
    // One pair of brackets means one argument: no shell has split the address at the space or
    // acted on "&" and "?".
    EXPECT_EQ(next_line(fd, pending), "xdg-open <https://example.com/a b?c=d&e>");

    // No file manager on the bus: the folder opens instead.
    const fs::path file = folder / "odd name, with 'quotes'" / "file.txt";
    fs::create_directories(file.parent_path());
    test_support::write_file(file, "x");
    const std::string uri = opener::file_uri(file);
    // The temporary folder's own name may hold anything (TMPDIR is the user's).
    ASSERT_TRUE(uri.starts_with("file:///")) << uri;
    // The quotes have to be escaped because the URI is later placed between single quotes in the
    // argument for gdbus, where a bare one would end the string early.
    EXPECT_TRUE(uri.ends_with("/odd%20name%2C%20with%20%27quotes%27/file.txt")) << uri;
    EXPECT_TRUE(std::regex_match(uri.substr(7), std::regex("[A-Za-z0-9/._~-]*(%[0-9A-F]{2}[A-Za-z0-9/._~-]*)*")))
        << uri;
    // Decoding must give back the exact path, whatever the temporary folder is called.
    EXPECT_EQ(percent_decoded(uri.substr(7)), file.string());
    ASSERT_TRUE(handlers->reveal(file));
    const std::string asked =
        "gdbus <call> <--session> <--timeout> <5> <--dest> <org.freedesktop.FileManager1> <--object-path> "
        "<" "/org/freedesktop/FileManager1> <--method> <org.freedesktop.FileManager1.ShowItems> <['" + uri + "']> <>";
    EXPECT_EQ(next_line(fd, pending), asked);
    // The fallback opens the parent folder, not the file, which xdg-open would hand to the file's
    // own application.
    EXPECT_EQ(next_line(fd, pending), "xdg-open <" + opener::file_uri(file.parent_path()) + ">");

    // The file manager answered: nothing else is started.
    stand_in("gdbus", 0);
    ASSERT_TRUE(handlers->reveal(file));
    EXPECT_EQ(next_line(fd, pending), asked);
    // This wait is expected to run its full length, so it gets one second instead of the default
    // twenty.
    EXPECT_EQ(next_line(fd, pending, std::chrono::seconds(1)), "") << "no folder was opened";
    ::close(fd);
    test_support::remove_tree(folder);
}

// --- the OAuth redirect listener -------------------------------------------

// Sends `request` to the port and returns the whole answer; an error text
// when the connection is refused.
std::string round_trip(std::uint16_t port, const std::string& request) {
    // Only blocking calls are used, so the io_context is never run. The result is empty when the
    // server closes without answering.
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), port}, error);
    if (error) return "refused: " + error.message();
    // An error here is not looked at, because a server may close before it has taken the whole
    // request; whatever it answered is still read below.
    asio::write(socket, asio::buffer(request), error);
    std::string answer;
    // Reads until the server closes the connection, so the answer is complete only with a server
    // that does so after replying.
    asio::read(socket, asio::dynamic_buffer(answer), error);
    return answer;
}

// Binding to port 0 lets the system choose; the port is released when the acceptor closes on
// return.
std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

TEST_F(Plugins, OAuthListenerHandsTheFirstRedirectToThePageThenCloses) {
    auto started = call("plugin:oauth|start", json::object());
    ASSERT_TRUE(started.ok) << started.value;
    const auto port = started.value.get<std::uint16_t>();
    ASSERT_NE(port, 0);

    // What is not a request head costs the listener nothing.
    EXPECT_NE(round_trip(port, "NONSENSE\r\n\r\n").find("400 Bad Request"), std::string::npos);
    // The text has no blank line, so the head never ends and only the size limit can stop it. The
    // check accepts any answer without "200", including none at all.
    EXPECT_EQ(round_trip(port, std::string(oauth::HEAD_SIZE_LIMIT + 1024, 'a')).find("200"), std::string::npos);
    EXPECT_TRUE(app->events().empty());

    auto answer = round_trip(port, "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("You can close this window"), std::string::npos) << answer;
    // The page gets the full address under "localhost" with the listener's port, path and query
    // unchanged, so it can read code and state itself.
    EXPECT_EQ(app->events(),
              (std::vector<std::pair<std::string, json>>{
                  {"oauth://url", fmt::format("http://localhost:{}/callback?code=abc&state=xyz", port)}}));
    // One request only.
    EXPECT_TRUE(round_trip(port, "GET /again HTTP/1.1\r\n\r\n").starts_with("refused")) << "the port is closed";
    EXPECT_EQ(app->events().size(), 1u);
}

TEST_F(Plugins, OAuthListenerTakesTheFirstNamedPortThatIsFreeAndStopsOnCancel) {
    asio::io_context io;
    tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
    const auto busy = taken.local_endpoint().port();
    // Chosen while "taken" still holds its port, so the two numbers differ.
    const auto wanted = free_port();
    auto started = call("plugin:oauth|start", {{"config", {{"ports", {busy, wanted}}}}});
    ASSERT_TRUE(started.ok) << started.value;
    // The ports are tried in the order given: the first is in use, so the second is answered.
    EXPECT_EQ(started.value, wanted);

    auto cancelled = call("plugin:oauth|cancel", {{"port", wanted}});
    ASSERT_TRUE(cancelled.ok) << cancelled.value;
    EXPECT_TRUE(round_trip(wanted, "GET /callback?code=late HTTP/1.1\r\n\r\n").starts_with("refused"));
    EXPECT_TRUE(app->events().empty()) << "nothing reaches the page after cancel";
    // A second cancel finds no listener on the port and says so instead of succeeding silently.
    EXPECT_EQ(call("plugin:oauth|cancel", {{"port", wanted}}).value, fmt::format("no OAuth listener on port {}", wanted));

    for (auto bad : {json{{"ports", json::array()}}, json{{"ports", {0}}}, json{{"ports", {70000}}}})
        EXPECT_FALSE(call("plugin:oauth|start", bad).ok) << bad;
}

// --- the self-updater's page commands --------------------------------------

struct UpdaterPage : Plugins {
    // The folder belongs to the base class and so exists before the keys are made in it. The app
    // is given this key's public half.
    test_support::MinisignKey key = test_support::MinisignKey::make(folder);
    // A valid key the app is not told about, for a package whose signature must be refused.
    test_support::MinisignKey other = test_support::MinisignKey::make(folder, "other");
    std::unique_ptr<test_support::HttpServer> server = std::make_unique<test_support::HttpServer>();

    void SetUp() override {
        // Has to come before Plugins::SetUp(), which builds the app from these settings.
        plugin_settings["updater"] = {{"endpoints", {server->origin() + "/latest.json"}},
                                      {"pubkey", key.public_base64()}};
        Plugins::SetUp();
    }

    // Publishes a manifest for one release and the reply for its package. The signature always
    // covers the 13 bytes "package bytes", whatever the reply holds, so a caller who wants a valid
    // download must send exactly those bytes.
    void serve(const std::string& version, const test_support::MinisignKey& signer, test_support::Reply package) {
        const std::string bytes = "package bytes";
        test_support::write_file(folder / "package", bytes);
        // The entry name must fit the running build's architecture and the "tgz" in the app's
        // config, for example linux-x86_64-tgz, or the updater finds nothing for this platform.
        const std::string entry = "linux-" + updater::Target::this_build("tgz").arch + "-tgz";
        server->on("/latest.json",
                   test_support::Reply{"200 OK",
                                       {},
                                       {json{{"version", version},
                                             {"platforms",
                                              {{entry,
                                                {{"url", server->origin() + "/package"},
                                                 {"signature", test_support::base64(signer.sign(folder / "package"))}}}}}}
                                            .dump()}});
        server->on("/package", std::move(package));
    }

    // The messages channel `id` delivered to the window "main", in order.
    std::vector<json> channel_messages(std::uint32_t id) {
        // The closing quote and comma belong to the prefix, so channel 7 does not also match
        // channel 70.
        const std::string prefix =
            fmt::format("window.__VEMLAR__ && window.__VEMLAR__.deliverEvent(\"vemlar://channel/{}\", ", id);
        std::vector<json> messages;
        // Messages reach the page as scripts to evaluate. Cutting the prefix and the last two
        // characters, ");", leaves the JSON payload.
        for (const auto& request : app->requests())
            if (request.label == "main" && request.kind == "eval" && request.detail.starts_with(prefix))
                messages.push_back(json::parse(request.detail.substr(
                    prefix.size(), request.detail.size() - prefix.size() - 2)));
        return messages;
    }
};

TEST_F(UpdaterPage, CheckThenDownloadStreamsProgressOnThePagesChannel) {
    // The body is sent in two pieces of 7 and 6 bytes, which add up to the announced 13.
    serve("0.9.0", key, test_support::Reply{"200 OK", {"Content-Length: 13"}, {"package", " bytes"}});
    auto checked = call("plugin:updater|check");
    ASSERT_TRUE(checked.ok) << checked.value;
    EXPECT_EQ(checked.value["version"], "0.9.0");
    EXPECT_EQ(checked.value["currentVersion"], "0.8.1");
    const auto rid = checked.value["rid"];

    // The id from the check is known, but installing needs a finished download first.
    auto early = call("plugin:updater|install", {{"rid", rid}});
    EXPECT_EQ(early.value, "the update has not been downloaded");

    auto downloaded = call("plugin:updater|download", {{"rid", rid}, {"onEvent", 7}});
    ASSERT_TRUE(downloaded.ok) << downloaded.value;
    auto messages = channel_messages(7);
    // Started, at least one Progress and Finished. The number of Progress messages is left open,
    // since the network may join or split the pieces.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), (json{{"event", "Started"}, {"data", {{"contentLength", 13}}}}));
    EXPECT_EQ(messages.back(), (json{{"event", "Finished"}}));
    std::size_t received = 0;
    // Skips the first and last message, so only Progress entries are summed.
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
        EXPECT_EQ(messages[i]["event"], "Progress");
        received += messages[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(received, 13u);
    EXPECT_TRUE(app->events().empty()) << "progress goes to the calling page only";

    EXPECT_EQ(call("plugin:updater|download", {{"rid", 999}, {"onEvent", 8}}).value, "no update with resource id 999");
}

TEST_F(UpdaterPage, NoNewerReleaseIsNullAndABadSignatureRejectsAfterFinished) {
    serve("0.8.1", key, test_support::Reply{"200 OK", {}, {"package bytes"}});
    auto none = call("plugin:updater|check");
    ASSERT_TRUE(none.ok) << none.value;
    EXPECT_TRUE(none.value.is_null());

    // Takes the place of the earlier manifest and offers a newer version signed with the key the
    // app does not know.
    serve("0.9.0", other, test_support::Reply{"200 OK", {}, {"package bytes"}});
    auto checked = call("plugin:updater|check");
    ASSERT_TRUE(checked.ok) << checked.value;
    auto installed = call("plugin:updater|download_and_install", {{"rid", checked.value["rid"]}, {"onEvent", 9}});
    ASSERT_FALSE(installed.ok);
    EXPECT_NE(installed.value.get<std::string>().find("signed with key"), std::string::npos) << installed.value;
    auto messages = channel_messages(9);
    ASSERT_FALSE(messages.empty());
    // The reply has no Content-Length header, so the total size is reported as null.
    EXPECT_EQ(messages.front(), (json{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
    // Finished marks the end of the transfer, not its acceptance: the signature is judged
    // afterwards, and only the command's own answer carries the failure.
    EXPECT_EQ(messages.back(), (json{{"event", "Finished"}}));
    EXPECT_FALSE(app->exit_code()) << "nothing was installed";
}

}  // namespace
