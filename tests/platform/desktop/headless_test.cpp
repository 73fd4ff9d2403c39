/*
 * Checks the application's behaviour without a display, by driving a HeadlessApp in place of real
 * windows. A test builds the app from a Builder, acts through its handle or feeds it page loads
 * and invocations, then reads back the recorded requests, events and exit code. The test's own
 * thread plays the UI thread, so work posted from elsewhere waits until the test pumps. The
 * fixture shuts the app down after each test.
 */
#include "desktop/headless.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace vemlar::desktop;
using namespace std::chrono_literals;
using Request = HeadlessApp::Request;

namespace {

AppConfig config() {
    AppConfig c;
    c.identifier = "com.example.test";
    return c;
}

WindowSpec spec(std::string label) {
    WindowSpec s;
    s.label = std::move(label);
    s.content = AppPage{"index.html"};
    return s;
}

// `make` is called by each test and not in a SetUp, because many need their own Builder. TearDown
// therefore copes with an app that was never built.
struct App : ::testing::Test {
    std::shared_ptr<HeadlessApp> app;
    void make(Builder builder = Builder()) { app = HeadlessApp::build(std::move(builder), config()); }
    void TearDown() override {
        if (app) app->shutdown();
    }
};

}  // namespace

// The names are out of alphabetical order, so a sorted list would fail.
TEST_F(App, KeepsPluginsInTheOrderTheyWereAdded) {
    make(std::move(Builder().plugin("b").plugin("a").plugin("c")));
    EXPECT_EQ(app->plugins(), (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(App, SetupHookRunsOnStartAndItsErrorComesBack) {
    int calls = 0;
    make(std::move(Builder().setup([&](const AppHandle& handle) -> std::expected<void, std::string> {
        ++calls;
        // The handle given to the hook must refer to this very app, not to a copy.
        EXPECT_EQ(&handle.backend(), app.get());
        return std::unexpected("no splash");
    })));
    auto started = app->start();
    // Guards against a hook that is skipped or run twice.
    EXPECT_EQ(calls, 1);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "no splash");
}

TEST_F(App, WhatTheSetupHookCapturedIsReleasedOnceItHasRun) {
    auto secret = std::make_shared<std::string>("token");
    // Watches the string without keeping it alive, so it expires as soon as the last owner lets
    // go.
    std::weak_ptr<std::string> watch = secret;
    // Moved into the hook, so the test keeps no owner of its own. With a copy, the check after
    // start could not succeed.
    make(std::move(Builder().setup([secret = std::move(secret)](const AppHandle&) -> std::expected<void, std::string> {
        EXPECT_EQ(*secret, "token");
        return {};
    })));
    // Shows that the hook still holds the string before start; otherwise the later check would
    // prove nothing.
    ASSERT_FALSE(watch.expired());
    ASSERT_TRUE(app->start());
    EXPECT_TRUE(watch.expired());
}

TEST_F(App, WindowsAreListedInCreationOrderAndFoundByExactLabel) {
    make();
    auto handle = app->handle();
    for (auto label : {"splashscreen", "main", "other"}) ASSERT_TRUE(handle.build_window(spec(label)));
    std::vector<std::string> labels;
    for (auto& view : handle.webviews()) labels.push_back(view.label());
    EXPECT_EQ(labels, (std::vector<std::string>{"splashscreen", "main", "other"}));
    EXPECT_TRUE(handle.get_window("main"));
    // A label that differs in case, and next one that is just the beginning of a label, must both
    // find nothing.
    EXPECT_FALSE(handle.get_window("Main"));
    EXPECT_FALSE(handle.get_window("mai"));
}

TEST_F(App, BuildingFailsForATakenLabelOrWhenTheTestSaysSo) {
    make();
    auto handle = app->handle();
    ASSERT_TRUE(handle.build_window(spec("main")));
    auto again = handle.build_window(spec("main"));
    ASSERT_FALSE(again);
    // The error has to name the label that is taken; the rest of its wording is left open.
    EXPECT_NE(again.error().find("main"), std::string::npos);
    // Arranges a failure for the next build of this label. The last line shows that it applies
    // once and that the failed build did not take the label.
    app->fail_window("splashscreen", "no display");
    auto failed = handle.build_window(spec("splashscreen"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no display");
    EXPECT_FALSE(handle.get_window("splashscreen"));
    EXPECT_TRUE(handle.build_window(spec("splashscreen")));
}

TEST_F(App, WindowCommandsAreRecordedAndFailOnceTheWindowHasGone) {
    make();
    auto handle = app->handle();
    // value() throws if the build failed, which ends the test here instead of letting it go on
    // without a window.
    auto main = handle.build_window(spec("main")).value();
    auto splash = handle.build_window(spec("splashscreen")).value();
    EXPECT_TRUE(main.show());
    EXPECT_TRUE(main.set_focus());
    EXPECT_TRUE(splash.eval("1+1"));
    EXPECT_TRUE(splash.close());
    // Commands on a closed window fail and leave no trace: neither this eval nor the second close
    // appears in the list below.
    EXPECT_FALSE(splash.eval("2"));
    EXPECT_FALSE(splash.close());
    EXPECT_FALSE(handle.get_window("splashscreen"));
    EXPECT_EQ(app->requests(), (std::vector<Request>{{"main", "build", ""},
                                                     {"splashscreen", "build", ""},
                                                     {"main", "show", ""},
                                                     {"main", "focus", ""},
                                                     {"splashscreen", "eval", "1+1"},
                                                     {"splashscreen", "close", ""}}));
    // "main" is still open, so closing the other window must not end the application.
    EXPECT_FALSE(app->exit_code());
}

TEST_F(App, ClosingTheLastWindowEndsTheApplicationWithZero) {
    make();
    auto handle = app->handle();
    auto a = handle.build_window(spec("a")).value();
    auto b = handle.build_window(spec("b")).value();
    ASSERT_TRUE(a.close());
    EXPECT_FALSE(app->exit_code());
    ASSERT_TRUE(b.close());
    // The exit code is optional, and an empty one does not equal 0, so this also proves that the
    // application ended.
    EXPECT_EQ(app->exit_code(), 0);
}

TEST_F(App, FirstExitCodeWins) {
    make();
    app->handle().exit(3);
    // A later exit must not replace the code already set, so the result stays 3.
    app->handle().exit(0);
    EXPECT_EQ(app->exit_code(), 3);
}

TEST_F(App, PageLoadsReachTheWindowsHandlerWithKindAndUrl) {
    make();
    std::vector<std::tuple<std::string, PageLoadEvent, std::string>> seen;
    auto s = spec("main");
    s.on_page_load = [&](const Window& w, PageLoadEvent kind, std::string_view url) {
        seen.emplace_back(w.label(), kind, std::string(url));
    };
    ASSERT_TRUE(app->handle().build_window(std::move(s)));
    app->deliver_page_load("main", PageLoadEvent::Started, "https://a.example/");
    app->deliver_page_load("main", PageLoadEvent::Finished, "https://a.example/");
    // No window has this label, so the load is dropped without an error and does not appear in
    // `seen`.
    app->deliver_page_load("nobody", PageLoadEvent::Finished, "https://a.example/");
    EXPECT_EQ(seen, (decltype(seen){{"main", PageLoadEvent::Started, "https://a.example/"},
                                    {"main", PageLoadEvent::Finished, "https://a.example/"}}));
}

TEST_F(App, InvocationsReachTheDispatcherWithTheCallingPage) {
    std::vector<std::string> seen;
    // Returning false means the command was not taken; the app then rejects the call itself.
    make(std::move(Builder().invoke_handler([&](Invocation& call) {
        if (call.command != "echo") return false;
        seen.push_back(call.window_label + " " + call.page_url);
        call.responder.resolve(call.args);
        return true;
    })));
    // No window was built, so the label and address are simply what the caller passes in. The
    // answer is ready without pumping.
    auto answered = app->invoke("main", "https://a.example/x", "echo", {{"v", 1}}).get();
    EXPECT_TRUE(answered.ok);
    EXPECT_EQ(answered.value, (nlohmann::json{{"v", 1}}));
    EXPECT_EQ(seen, std::vector<std::string>{"main https://a.example/x"});

    // Command names are matched with their case, so "Echo" is declined by the handler that takes
    // "echo".
    auto missing = app->invoke("main", "https://a.example/x", "Echo", nlohmann::json::object()).get();
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "Command Echo not found");
}

TEST_F(App, WithoutADispatcherEveryCallIsNotFound) {
    make();
    auto answered = app->invoke("main", "https://a.example/", "anything", nlohmann::json::object()).get();
    EXPECT_FALSE(answered.ok);
    EXPECT_EQ(answered.value, "Command anything not found");
}

TEST_F(App, ACallSettledFromAnotherThreadIsAnsweredOnce) {
    make(std::move(Builder().invoke_handler([](Invocation& call) {
        // The thread takes its own copy of the responder, because `call` is a reference and the
        // handler returns before the answer is given.
        std::thread([r = call.responder] {
            r.resolve(1);
            // Comes after the call was settled, so it must change nothing: the result stays ok
            // with the value 1.
            r.reject("late");
        }).detach();
        // True says that the command was taken, even though its answer may still be on the way.
        return true;
    })));
    auto answered = app->invoke("main", "https://a.example/", "slow", nlohmann::json::object());
    // Bounded, so a lost answer fails the test instead of hanging it. The result is then read
    // twice, which needs a future that allows this, as std::shared_future does.
    ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(answered.get().ok);
    EXPECT_EQ(answered.get().value, 1);
}

TEST_F(App, MenuEventsReachTheListenerOnTheUiThread) {
    std::vector<std::string> ids;
    std::thread::id ui = std::this_thread::get_id(), seen_on;
    make(std::move(Builder().on_menu_event([&](const AppHandle&, std::string_view id) {
        ids.emplace_back(id);
        seen_on = std::this_thread::get_id();
    })));
    // Delivered from the UI thread itself, so the listener runs at once, without a pump.
    app->handle().deliver_menu_event("undo");
    std::thread([h = app->handle()] { h.deliver_menu_event("redo"); }).join();
    // "redo" was posted from another thread and is still waiting although that thread has ended;
    // it runs only when the UI thread pumps.
    EXPECT_EQ(ids, std::vector<std::string>{"undo"});
    ASSERT_TRUE(app->pump_until([&] { return ids.size() == 2; }, 10s));
    EXPECT_EQ(ids, (std::vector<std::string>{"undo", "redo"}));
    EXPECT_EQ(seen_on, ui);
}

TEST_F(App, PumpUntilWakesForWorkPostedFromOtherThreads) {
    make();
    std::atomic<int> ran{0};
    std::thread worker([h = app->handle(), &ran] {
        for (int i = 0; i < 100; ++i) h.run_on_ui([&ran] { ++ran; });
    });
    // Pumps while the worker is still posting, so the wait has to notice work that arrives after
    // it began.
    EXPECT_TRUE(app->pump_until([&] { return ran == 100; }, 10s));
    worker.join();
    // A condition that never holds makes the pump give up after its time limit and return false.
    EXPECT_FALSE(app->pump_until([] { return false; }, 20ms));
}

TEST_F(App, EventsGoToEveryPage) {
    make();
    // No window is open, yet the event is recorded once with its name and payload unchanged.
    app->handle().emit("install://done", {{"success", true}});
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].first, "install://done");
    EXPECT_EQ(app->events()[0].second, (nlohmann::json{{"success", true}}));
}
