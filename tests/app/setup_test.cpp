/*
 * Tests the setup step that opens the splash and the main window, starts the local server and runs
 * the watchdog for a dashboard that does not load. The fixture builds a headless application with
 * an empty builder, and the tests call the setup function themselves, so they can vary its options
 * and make a window fail. Almost everything is judged by the application's journal of requests, to
 * which the fake server adds its own entry. That entry comes from a task that runs later, so tests
 * that count or compare the whole journal must first wait for it through settled_setup.
 */
#include "app/setup.hpp"

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "context/deployment.hpp"
#include "desktop/headless.hpp"
#include "desktop/runtime.hpp"
#include "settings/settings.hpp"
#include "support/scoped_home.hpp"

using namespace vemlar;
using namespace vemlar::app;
using namespace std::chrono_literals;
using desktop::HeadlessApp;
using desktop::PageLoadEvent;
using Request = HeadlessApp::Request;
using nlohmann::json;

namespace vemlar::desktop {
// Readable failures.
inline void PrintTo(const HeadlessApp::Request& r, std::ostream* os) {
    *os << "{" << r.label << ", " << r.kind << ", " << nlohmann::json(r.detail).dump() << "}";
}
}  // namespace vemlar::desktop

namespace {

constexpr std::string_view TOKEN = "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z";

struct Setup : ::testing::Test {
    test_support::ScopedHome home;
    std::shared_ptr<HeadlessApp> app;
    std::atomic<int> server_starts{0};
    std::string server_token;
    std::uint16_t server_port = 0;

    void SetUp() override {
        desktop::AppConfig config;
        config.identifier = "com.pellumar.vemlar-desktop";
        app = HeadlessApp::build(desktop::Builder(), std::move(config));
    }
    void TearDown() override { app->shutdown(); }

    // The task notes its start in the application's journal. (The closure is
    // gone by the time the task runs, so the task gets its own copies.)
    static boost::asio::awaitable<void> note_start(std::shared_ptr<HeadlessApp> app, std::uint16_t port) {
        app->note({"", "server", std::to_string(port)});
        co_return;
    }
    // Stands in for the real server. The counter, token and port are set as soon as setup calls
    // it, while the journal entry appears only once the returned task runs. A test can therefore
    // check server_starts right after setup, but has to wait for the entry.
    ServerStart fake_server() {
        return [this](desktop::AppHandle, std::string token, std::uint16_t port) {
            ++server_starts;
            server_token = token;
            server_port = port;
            return note_start(app, port);
        };
    }

    SetupOptions options(std::chrono::nanoseconds timeout = SPLASH_TIMEOUT) {
        SetupOptions o;
        o.splash_timeout = timeout;
        return o;
    }

    // Token and port are fixed here, so the page script and the server entry "51050" can be
    // compared literally. The options carry what varies: the delay of the watchdog and the
    // dashboard origins.
    std::expected<void, std::string> run_setup(SetupOptions o) {
        return setup_app(app->handle(), {std::string(TOKEN), std::string(TOKEN), 51050}, fake_server(), o);
    }

    // Setup, then the server task's note, so the journal holds no late arrival.
    void settled_setup(SetupOptions o) {
        // A fatal assertion leaves only this helper, not the test that called it; the test goes on
        // and reports its own failures too.
        ASSERT_TRUE(run_setup(o));
        ASSERT_TRUE(app->pump_until([&] { return saw({"", "server", "51050"}); }, 10s));
    }

    // Gives the address of the first window labelled "main", or an empty string when none was
    // built, so a missing window shows up as a failed comparison.
    std::string main_url() {
        for (auto& spec : app->built_windows())
            if (spec.label == "main") return std::get<desktop::ExternalUrl>(spec.content).url;
        return {};
    }

    // Looks for an equal entry anywhere in the journal. It says nothing about order or number;
    // tests that care about those compare the vector itself.
    bool saw(const Request& r) {
        auto all = app->requests();
        return std::find(all.begin(), all.end(), r) != all.end();
    }
};

}  // namespace

TEST(PageScript, IsTheExactTextForTokenAndPort) {
    EXPECT_EQ(page_script(TOKEN, 51050),
              "window.__IS_TAURI__=true;window.__TAURI_WS_SECRET__='Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z';"
              "window.__TAURI_WS_URL__='ws://localhost:51050';");
    EXPECT_EQ(page_script("x", 7), "window.__IS_TAURI__=true;window.__TAURI_WS_SECRET__='x';"
                                   "window.__TAURI_WS_URL__='ws://localhost:7';");
}

// The length adds up line by line, counting indents and line ends: 1 for the first line end, then
// 38, 76, 64 and 30, and 20 closing spaces, 229 in all. The text is built from counted spaces so
// that an editor's reindenting cannot change the expectation.
TEST(LoadErrorScript, IsTheExact229Characters) {
    EXPECT_EQ(LOAD_ERROR_SCRIPT.size(), 229u);
    std::string expected = "\n" + std::string(24, ' ') + "(function() {\n" + std::string(28, ' ') +
                           "var el = document.getElementById('load-error');\n" + std::string(28, ' ') +
                           "if (el) el.style.display = 'block';\n" + std::string(24, ' ') + "})();\n" +
                           std::string(20, ' ');
    EXPECT_EQ(LOAD_ERROR_SCRIPT, expected);
}

TEST(SetupDefaults, TheProgramWaitsTwentySecondsAndChoosesBetweenTheDeploymentsDashboards) {
    SetupOptions defaults;
    // Given in nanoseconds: 20'000'000'000 is twenty seconds.
    EXPECT_EQ(defaults.splash_timeout, std::chrono::nanoseconds(20'000'000'000));
    EXPECT_EQ(defaults.production_origin, PRODUCTION_DASHBOARD_URL);
    EXPECT_EQ(defaults.staging_origin, STAGING_DASHBOARD_URL);
}

// The whole journal is compared, so an extra request or another order fails as well.
TEST_F(Setup, OpensSplashThenMainThenStartsTheServer) {
    settled_setup(options());
    EXPECT_EQ(server_starts, 1);
    EXPECT_EQ(app->requests(), (std::vector<Request>{{"splashscreen", "build", ""}, {"main", "build", ""},
                                                     {"", "server", "51050"}}));
    EXPECT_EQ(server_token, TOKEN);
    EXPECT_EQ(server_port, 51050);
}

TEST_F(Setup, WindowSpecsAreTheTwoWindowsOfTheProgram) {
    ASSERT_TRUE(run_setup(options()));
    auto windows = app->built_windows();
    ASSERT_EQ(windows.size(), 2u);
    auto& splash = windows[0];
    EXPECT_EQ(splash.label, "splashscreen");
    EXPECT_EQ(std::get<desktop::AppPage>(splash.content).path, "splashscreen.html");
    EXPECT_EQ(splash.title, "Vemlar");
    EXPECT_EQ(splash.inner_size, (desktop::LogicalSize{1440, 900}));
    EXPECT_EQ(splash.min_inner_size, (desktop::LogicalSize{800, 600}));
    EXPECT_TRUE(splash.centered);
    EXPECT_TRUE(splash.visible);
    // The splash gets no page script, so the token is not put into it, and no load hook, since
    // only the main window's load matters for the handover.
    EXPECT_FALSE(splash.initialization_script);
    EXPECT_FALSE(splash.on_page_load);

    auto& main = windows[1];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(std::get<desktop::ExternalUrl>(main.content).url, std::string(PRODUCTION_DASHBOARD_URL) + "/");
    EXPECT_EQ(main.title, "Vemlar");
    EXPECT_EQ(main.inner_size, (desktop::LogicalSize{1440, 900}));
    EXPECT_EQ(main.min_inner_size, (desktop::LogicalSize{800, 600}));
    EXPECT_FALSE(main.centered);
    // Main starts hidden and is shown by its own load hook, so the user sees the splash until the
    // dashboard has finished loading.
    EXPECT_FALSE(main.visible);
    EXPECT_EQ(main.initialization_script, page_script(TOKEN, 51050));
    EXPECT_TRUE(main.on_page_load);
}

TEST_F(Setup, OnlyStagingModeStoredAsTrueChoosesTheStagingDashboard) {
    // An empty `stored` means that the setting is never written, which differs from a stored JSON
    // null.
    struct Case {
        std::optional<json> stored;
        bool staging;
    };
    // Only the JSON boolean true selects staging. The string "true", the number 1 and the array
    // [true] look similar but must all fall back to production.
    for (const auto& [stored, staging] : std::vector<Case>{{json(true), true},
                                                           {json(false), false},
                                                           {json("true"), false},
                                                           {json(1), false},
                                                           {json(nullptr), false},
                                                           {json::array({true}), false},
                                                           {std::nullopt, false}}) {
        SCOPED_TRACE(stored ? stored->dump() : "absent");
        // Clears what the previous case stored; otherwise the "absent" case would still find the
        // array written before it.
        std::filesystem::remove_all(home.data_home());
        if (stored) {
            ASSERT_TRUE(settings::set_setting(app->handle(), "staging_mode", *stored));
        }
        // A fresh application for each case: main_url returns the first main window, so windows
        // left from the case before would be read in place of the new ones. The stored setting has
        // to survive this restart.
        app->shutdown();
        SetUp();
        ASSERT_TRUE(run_setup(options()));
        EXPECT_EQ(main_url(), std::string(staging ? STAGING_DASHBOARD_URL : PRODUCTION_DASHBOARD_URL) + "/");
    }
}

// Origins the deployment checks accept, each as a browser writes it; the main
// window opens the dashboard's root page on it.
TEST_F(Setup, TheMainWindowOpensTheRootPageOfTheDashboardOrigin) {
    for (const std::string origin :
         {"http://[::1]:3000", "https://[2001:db8::1]", "https://dash.example.", "https://my_dash.example:8443"}) {
        SCOPED_TRACE(origin);
        app->shutdown();
        SetUp();
        auto o = options();
        o.production_origin = origin;
        ASSERT_TRUE(run_setup(o));
        EXPECT_EQ(main_url(), origin + "/");
    }
}

TEST_F(Setup, AnUnreadableSettingsDocumentChoosesProduction) {
    auto file = settings::settings_path(app->handle());
    std::filesystem::create_directories(file.parent_path());
    // The closing brace is left out on purpose. The text reads like staging mode switched on, but
    // it does not parse, so setup must neither fail nor pick staging.
    std::ofstream(file) << "{\"staging_mode\": true";
    ASSERT_TRUE(run_setup(options()));
    EXPECT_EQ(main_url(), std::string(PRODUCTION_DASHBOARD_URL) + "/");
}

TEST_F(Setup, ASplashThatCannotBeBuiltStopsEverything) {
    // The failure is armed before setup runs, and its text must come back unchanged as setup's
    // error.
    app->fail_window("splashscreen", "no display");
    auto done = run_setup(options(1ms));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "no display");
    EXPECT_TRUE(app->built_windows().empty());
    EXPECT_EQ(server_starts, 0);
}

TEST_F(Setup, AMainWindowThatCannotBeBuiltLeavesTheSplashAndStartsNoServer) {
    app->fail_window("main", "web view refused");
    // The short delay lets the watchdog fire within the test, so its work after a failed setup can
    // be observed.
    auto done = run_setup(options(1ms));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "web view refused");
    EXPECT_TRUE(app->handle().get_window("splashscreen"));
    EXPECT_EQ(server_starts, 0);
    // The watchdog was started before the main window and still runs.
    EXPECT_TRUE(app->pump_until([&] { return saw({"splashscreen", "eval", std::string(LOAD_ERROR_SCRIPT)}); }, 10s));
}

TEST_F(Setup, EveryFinishedLoadShowsAndFocusesMainAndClosesTheSplashOnce) {
    // The offsets below count from a journal of exactly three entries, which holds only once the
    // server's note is in.
    settled_setup(options());
    app->deliver_page_load("main", PageLoadEvent::Started, "https://x/");
    EXPECT_EQ(app->requests().size(), 3u);  // the two builds and the server only

    app->deliver_page_load("main", PageLoadEvent::Finished, "https://x/");
    auto after_first = app->requests();
    // Three entries from setup plus show, focus and close make six. Main is shown before the
    // splash closes, so a window stays on screen throughout.
    ASSERT_EQ(after_first.size(), 6u);
    EXPECT_EQ(std::vector<Request>(after_first.begin() + 3, after_first.end()),
              (std::vector<Request>{{"main", "show", ""}, {"main", "focus", ""}, {"splashscreen", "close", ""}}));
    EXPECT_TRUE(app->handle().get_window("main"));
    EXPECT_FALSE(app->handle().get_window("splashscreen"));
    EXPECT_FALSE(app->exit_code());

    // A later navigation finishes loading too. With the splash already gone it adds only show and
    // focus, without a second close and without an error.
    app->deliver_page_load("main", PageLoadEvent::Finished, "https://x/elsewhere");
    auto after_second = app->requests();
    EXPECT_EQ(std::vector<Request>(after_second.begin() + 6, after_second.end()),
              (std::vector<Request>{{"main", "show", ""}, {"main", "focus", ""}}));
}

TEST_F(Setup, ASplashClosedByTheUserBeforeTheLoadIsNotMissed) {
    settled_setup(options());
    ASSERT_TRUE(app->handle().get_window("splashscreen")->close());
    EXPECT_FALSE(app->exit_code());  // the hidden main window keeps the application running
    app->deliver_page_load("main", PageLoadEvent::Finished, "https://x/");
    auto all = app->requests();
    // Only the last two entries are compared, so whatever the user's own close put into the
    // journal does not matter.
    EXPECT_EQ(std::vector<Request>(all.end() - 2, all.end()),
              (std::vector<Request>{{"main", "show", ""}, {"main", "focus", ""}}));
}

TEST_F(Setup, TheWatchdogRevealsTheLoadErrorWhileTheSplashIsOpen) {
    // The delay is short and no load is delivered until the end, so the watchdog finds the splash
    // still open.
    ASSERT_TRUE(run_setup(options(5ms)));
    ASSERT_TRUE(app->pump_until([&] { return saw({"splashscreen", "eval", std::string(LOAD_ERROR_SCRIPT)}); }, 10s));
    // It neither closes the splash nor shows the main window; a later load still hands over.
    EXPECT_FALSE(saw({"splashscreen", "close", ""}));
    EXPECT_FALSE(saw({"main", "show", ""}));
    app->deliver_page_load("main", PageLoadEvent::Finished, "https://x/");
    EXPECT_TRUE(saw({"main", "show", ""}));
    EXPECT_TRUE(saw({"splashscreen", "close", ""}));
}

TEST_F(Setup, TheWatchdogDoesNothingOnceTheSplashHasGone) {
    auto handle = app->handle();
    // The windows are built by hand and the watchdog task is run directly, so no other task adds
    // to the journal between the two snapshots. The main window is there to keep the application
    // running when the splash closes.
    ASSERT_TRUE(handle.build_window(splash_window_spec()));
    ASSERT_TRUE(handle.build_window(main_window_spec("https://x/", "", nullptr)));
    ASSERT_TRUE(handle.get_window("splashscreen")->close());
    auto before = app->requests();
    desktop::Runtime::shared().block_on(splash_timeout_task(handle, 1ms));
    EXPECT_EQ(app->requests(), before);

    // The counterpart: the same task with a splash open does add the eval, which shows that the
    // silence above came from the missing window and not from a task that does nothing.
    ASSERT_TRUE(handle.build_window(splash_window_spec()));
    desktop::Runtime::shared().block_on(splash_timeout_task(handle, 1ms));
    EXPECT_EQ(app->requests().back(), (Request{"splashscreen", "eval", std::string(LOAD_ERROR_SCRIPT)}));
}

TEST_F(Setup, TheWatchdogWaitsItsDelay) {
    auto handle = app->handle();
    ASSERT_TRUE(handle.build_window(splash_window_spec()));
    // Taken before the task starts, so the measured span includes the whole delay. Only a lower
    // bound is checked; a slow machine can lengthen the wait but not fail the test.
    auto started = std::chrono::steady_clock::now();
    desktop::Runtime::shared().block_on(splash_timeout_task(handle, 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(app->requests().back().kind, "eval");
}
