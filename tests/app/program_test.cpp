/*
 * Builds the whole program from its builder on a headless application and checks that the parts
 * are wired together. The fixture swaps the local server for a fake that only counts its starts,
 * and each test then reads what the application recorded: plugins, built windows, requests or
 * command replies. Building alone opens nothing; the setup hook runs when a test calls start(), so
 * that call has to come before any menu event or page call.
 */
#include "app/program.hpp"

#include <gtest/gtest.h>

#include "app/edit_menu.hpp"
#include "context/deployment.hpp"
#include "desktop/headless.hpp"
#include "support/scoped_home.hpp"

using namespace vemlar;
using namespace vemlar::app;
using namespace std::chrono_literals;
using desktop::HeadlessApp;
using Request = HeadlessApp::Request;

namespace {

boost::asio::awaitable<void> idle_server() { co_return; }

struct Program : ::testing::Test {
    // Declared before the application, so it is destroyed after it.
    test_support::ScopedHome home;
    int starts = 0;
    std::shared_ptr<HeadlessApp> app;

    void SetUp() override {
        auto fake = [this](desktop::AppHandle, std::string, std::uint16_t) {
            ++starts;
            return idle_server();
        };
        desktop::AppConfig config;
        config.identifier = "com.pellumar.vemlar-desktop";
        app = HeadlessApp::build(program_builder({"t", "t", 51052}, fake), std::move(config));
    }
    void TearDown() override { app->shutdown(); }
};

}  // namespace

TEST_F(Program, OffersTheSixPluginsInOrder) {
    EXPECT_EQ(app->plugins(),
              (std::vector<std::string>{"updater", "process", "oauth", "opener", "websocket", "http"}));
}

TEST_F(Program, ItsSetupHookOpensTheWindowsAndStartsTheServer) {
    ASSERT_TRUE(app->start());
    auto windows = app->built_windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].label, "splashscreen");
    EXPECT_EQ(windows[1].label, "main");
    EXPECT_EQ(windows[1].initialization_script, page_script("t", 51052));
    EXPECT_EQ(starts, 1);
}

TEST_F(Program, MenuEventsReachTheEditMenuRelay) {
    ASSERT_TRUE(app->start());
    app->handle().deliver_menu_event("undo");
    // Ids are matched by exact case: this one must add nothing, leaving one eval per window in the
    // list below.
    app->handle().deliver_menu_event("Undo");
    auto all = app->requests();
    std::vector<Request> evals;
    // The journal also holds the window builds from start(), so only the evals are compared.
    std::copy_if(all.begin(), all.end(), std::back_inserter(evals), [](auto& r) { return r.kind == "eval"; });
    EXPECT_EQ(evals, (std::vector<Request>{{"splashscreen", "eval", std::string(UNDO_SCRIPT)},
                                           {"main", "eval", std::string(UNDO_SCRIPT)}}));
}

TEST_F(Program, PageCallsReachTheDesktopCommands) {
    ASSERT_TRUE(app->start());
    std::string dashboard = std::string(PRODUCTION_DASHBOARD_URL) + "/";
    auto staging = app->invoke("main", dashboard, "get_staging_mode", nlohmann::json::object());
    ASSERT_EQ(staging.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(staging.get().ok);
    EXPECT_EQ(staging.get().value, false);
    // The name ends in a space. It must not be trimmed into the real command, and the error
    // repeats it unchanged, hence the two spaces before "not found".
    auto unknown = app->invoke("main", dashboard, "get_staging_mode ", nlohmann::json::object()).get();
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "Command get_staging_mode  not found");
}
