// The program's own update as the page sees it: the three events, their
// order, and every way a call ends, against a scripted release server.
#include <condition_variable>

#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "commands/app_update.hpp"
#include "desktop/runtime.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/minisign_tool.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "updater/release.hpp"

namespace vemlar::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::HttpServer;
using test_support::MinisignKey;
using test_support::Reply;
using Events = std::vector<std::pair<std::string, json>>;

// Records events and lets a test wait until a number of them has arrived.
class WatchedApp : public test_support::RecordingApp {
public:
    // The lock covers only the append. It is released before the notify, so a woken waiter can
    // take the mutex at once.
    void emit(std::string_view event, const json& payload) override {
        {
            std::lock_guard lock(mutex_);
            events.emplace_back(std::string(event), payload);
        }
        arrived_.notify_all();
    }
    // Counts events from the start of the test, not since the last call, so a count already
    // reached returns true immediately. After 30 seconds without enough events it returns false,
    // which keeps a missing event from hanging the server's callback forever.
    bool wait_for_events(std::size_t count) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= count; });
    }
    // Returns a copy made under the lock, so a test can compare it without racing a later emit.
    Events seen() {
        std::lock_guard lock(mutex_);
        return events;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
};

json progress(unsigned percent) { return {{"percent", percent}}; }

// Member order matters here: both keys are made in folder, and app wraps backend, so each must be
// declared after what it uses.
struct AppUpdate : ::testing::Test {
    fs::path folder = test_support::make_temp_dir("vemlar-app-update-");
    MinisignKey key = MinisignKey::make(folder);
    MinisignKey other = MinisignKey::make(folder, "other");
    HttpServer server;
    std::shared_ptr<WatchedApp> backend = std::make_shared<WatchedApp>();
    desktop::AppHandle app{backend};

    // Assigns the whole "updater" entry rather than patching it, so a second call restores
    // settings that a test has broken. It does not touch the answers registered on the server.
    void SetUp() override {
        backend->info = {"Vemlar", "0.8.1", "tgz"};
        backend->plugins.settings["updater"] = {{"endpoints", {server.origin() + "/channels/stable/latest.json"}},
                                                {"pubkey", key.public_base64()}};
    }
    void TearDown() override { test_support::remove_tree(folder); }

    // Serves a release of `version` whose package signature is made by `signer`
    // over `signed_bytes`; the package itself is answered by `reply`.
    void serve(const std::string& version, const MinisignKey& signer, const std::string& signed_bytes, Reply reply) {
        // The signature is made over this file, not over what the reply sends. A test can
        // therefore offer a body that differs from the signed bytes, or sign with a key the
        // settings do not hold.
        test_support::write_file(folder / "package", signed_bytes);
        // The entry name has to match the one the updater derives for this build; with an arch of
        // "x86_64" it would be "linux-x86_64-tgz".
        const std::string entry_name = "linux-" + updater::Target::this_build("tgz").arch + "-tgz";
        server.on("/channels/stable/latest.json",
                  Reply{"200 OK",
                        {},
                        {json{{"version", version},
                              {"notes", "n"},
                              {"pub_date", "2026-12-01T00:00:00Z"},
                              {"platforms",
                               {{entry_name,
                                 {{"url", server.origin() + "/package.tar.gz"},
                                  {"signature", test_support::base64(signer.sign(folder / "package"))}}}}}}
                             .dump()}});
        server.on("/package.tar.gz", std::move(reply));
    }
};

// The share is cut, not rounded: 1 of 3 gives 33 and 999 of 1000 gives 99. Going past the total is
// not held at 100 but at the byte's limit, so 5000 of 1000 is 500 percent and becomes 255. A total
// of zero gives 0 when nothing was downloaded and 255 otherwise, while an unknown total gives 0.
TEST(ProgressPercent, IsTheTruncatedShareLimitedToAByte) {
    struct Case {
        std::uint64_t downloaded;
        std::optional<std::uint64_t> total;
        unsigned percent;
    } cases[] = {
        {400, 1000, 40}, {999, 1000, 99}, {1000, 1000, 100}, {1, 3, 33}, {5000, 1000, 255},
        {1, 0, 255},     {0, 0, 0},       {10, std::nullopt, 0},          {UINT64_MAX, 1, 255},
    };
    // An absent total is printed as 0, so a failure shown as "10/0" means the case without a
    // total.
    for (const auto& c : cases)
        EXPECT_EQ(progress_percent(c.downloaded, c.total), c.percent) << c.downloaded << "/" << c.total.value_or(0);
}

TEST_F(AppUpdate, TheRunningVersionOrAPreReleaseOfItIsNoUpdate) {
    for (const char* version : {"0.8.1", "0.8.1-rc.2", "0.7.9"}) {
        serve(version, key, "p", Reply{"200 OK", {}, {"p"}});
        auto result = update_app(app);
        // The message is evaluated only if the expectation fails, so error() is not called on a
        // result that holds a value.
        EXPECT_TRUE(result) << version << ": " << result.error();
    }
    EXPECT_TRUE(backend->seen().empty());
    // Each of the three runs fetches the release document once, which accounts for all three
    // requests.
    EXPECT_EQ(server.requests().size(), 3u) << "no package was asked for";
}

TEST_F(AppUpdate, ProgressFollowsTheStatedLengthChunkByChunkThenReady) {
    const std::string package(1000, 'z');
    // Piece 0 waits for the available event, piece 1 for the first progress event and piece 2 for
    // the second. Without that pacing two pieces could arrive in one read and be reported as one
    // step, and the exact list 40, 80, 100 would not be stable.
    Reply reply{"200 OK", {"Content-Length: 1000"}, {package.substr(0, 400), package.substr(400, 400), package.substr(800)}};
    // Each piece is sent only once the previous one has been reported.
    reply.before_piece = [this](std::size_t piece) { backend->wait_for_events(1 + piece); };
    // The package is signed by a key other than the configured one, so the whole download runs and
    // reports ready, then verification fails and nothing is installed.
    serve("0.9.0", other, package, reply);

    auto result = update_app(app);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("signed with key"), std::string::npos) << result.error();
    EXPECT_EQ(backend->seen(), (Events{{"update://available", {{"version", "0.9.0"}}},
                                       {"update://progress", progress(40)},
                                       {"update://progress", progress(80)},
                                       {"update://progress", progress(100)},
                                       {"update://ready", json::object()}}));
    // A failed verification must not ask the application to exit.
    EXPECT_TRUE(backend->exit_codes().empty());
}

TEST_F(AppUpdate, AChunkedAnswerReportsZeroEveryTime) {
    // The pieces are raw wire chunks: a length in hex, then the data. They carry 5 and 3 bytes,
    // and the zero-length chunk ends the body. No total is ever stated, so no percentage can be
    // worked out.
    Reply reply{"200 OK", {"Transfer-Encoding: chunked"}, {"5\r\nabcde\r\n", "3\r\nfgh\r\n", "0\r\n\r\n"}};
    reply.before_piece = [this](std::size_t piece) {
        // The end marker brings no body bytes, so it is sent without waiting for a report.
        if (piece < 2) backend->wait_for_events(1 + piece);
    };
    serve("0.9.0", other, "abcdefgh", reply);
    ASSERT_FALSE(update_app(app));
    const auto events = backend->seen();
    // One available event, two progress events and one ready event. This must be an ASSERT because
    // the lines below index into the list.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1], (std::pair<std::string, json>{"update://progress", progress(0)}));
    EXPECT_EQ(events[2], (std::pair<std::string, json>{"update://progress", progress(0)}));
    EXPECT_EQ(events[3].first, "update://ready");
}

TEST_F(AppUpdate, AnEmptyPackageGoesStraightToReadyThenVerification) {
    // The signer is the configured key but the signed bytes are not the empty body, so the failure
    // comes from comparing the content and not from the key check. With no body there is no chunk,
    // hence no progress event.
    serve("0.9.0", key, "not empty", Reply{"200 OK", {"Content-Length: 0"}});
    auto result = update_app(app);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("does not match"), std::string::npos) << result.error();
    EXPECT_EQ(backend->seen(), (Events{{"update://available", {{"version", "0.9.0"}}}, {"update://ready", json::object()}}));
}

TEST_F(AppUpdate, A404AfterAvailableRejectsWithTheStatus) {
    serve("0.9.0", key, "p", Reply{"404 Not Found", {"Content-Length: 0"}});
    auto result = update_app(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download request failed with status: 404 Not Found");
    // The available event goes out before the package is requested, so it stays visible to the
    // page even though the download is refused; ready never follows.
    EXPECT_EQ(backend->seen(), (Events{{"update://available", {{"version", "0.9.0"}}}}));
}

// The last case offers 9.0.0, newer than the running 0.8.1, so the missing platform entry is what
// stops it and not the version comparison.
TEST_F(AppUpdate, FailuresBeforeTheDownloadSendNoEvent) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error_part;
    } cases[] = {
        {"no updater settings", [&] { backend->plugins.settings.clear(); }, "no settings"},
        {"a key that is no key", [&] { backend->plugins.settings["updater"]["pubkey"] = "AAAA"; }, "lines"},
        {"an unreachable endpoint",
         [&] { backend->plugins.settings["updater"]["endpoints"] = {"http://127.0.0.1:1/latest.json"}; },
         "Could not fetch a valid release document"},
        {"a document without this build",
         [&] { server.on("/channels/stable/latest.json", Reply{"200 OK", {}, {R"({"version":"9.0.0","platforms":{}})"}}); },
         "no package for this build"},
    };
    for (const auto& c : cases) {
        // Must come before arrange, which would otherwise have its change overwritten. It also
        // undoes the settings the previous case spoiled.
        SetUp();
        c.arrange();
        auto result = update_app(app);
        ASSERT_FALSE(result) << c.name;
        EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.name << ": " << result.error();
    }
    EXPECT_TRUE(backend->seen().empty());
}

TEST_F(AppUpdate, TheDispatcherRunsItAsATaskThatAnswersWithTheError) {
    const auto& table = app::desktop_commands();
    auto entry = std::find_if(table.begin(), table.end(), [](auto& c) { return c.name == "check_for_updates"; });
    ASSERT_NE(entry, table.end());
    ASSERT_TRUE(std::holds_alternative<app::TaskBody>(entry->body));

    serve("0.9.0", key, "p", Reply{"404 Not Found", {"Content-Length: 0"}});
    // Builds a fresh invocation for each run. Its responder does nothing, because the answer
    // checked here is the value the task returns.
    auto call = [this] {
        return desktop::Invocation{"check_for_updates", json::object(), "", "main", app, desktop::Responder([](bool, json) {})};
    };
    auto answer = desktop::Runtime::shared().block_on(std::get<app::TaskBody>(entry->body)(call()));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Download request failed with status: 404 Not Found");

    serve("0.8.1", key, "p", Reply{"200 OK", {}, {"p"}});
    auto resolved = desktop::Runtime::shared().block_on(std::get<app::TaskBody>(entry->body)(call()));
    ASSERT_TRUE(resolved) << resolved.error();
    // Finding no update counts as success and answers with JSON null.
    EXPECT_EQ(*resolved, nullptr);
}

}  // namespace
}  // namespace vemlar::commands
