// Real windows and web views (run under xvfb-run).
#include "desktop/gtk/gtk_app.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/desktop/gtk_run.hpp"
#include "platform/desktop/page_server.hpp"

using namespace vemlar::desktop;
using vemlar::test_support::PageServer;
using vemlar::test_support::run_gtk_for_test;
using nlohmann::json;

namespace {

// A copy of what one "report" call carried. The tests read it after the loop has ended, when the
// call itself is gone.
struct Report {
    std::string window;
    std::string page_url;
    json args;
};

// A dispatcher that answers "report" by recording it, and ends the
// application once `expected` reports have come.
struct Reports {
    // Filled in order of arrival, which the tests with several pages rely on when they index it.
    std::vector<Report> seen;
    // With the default of 1 the first report ends the run. If fewer come than expected, the time
    // limit of run_gtk_for_test ends it with STUCK instead.
    std::size_t expected = 1;

    // The returned handler keeps `this`, so the Reports object must outlive the run. Commands
    // other than "report" go to `others`, and without one they are declined with false, which
    // leaves the call unhandled.
    CommandDispatcher dispatcher(CommandDispatcher others = nullptr) {
        return [this, others](Invocation& call) {
            if (call.command != "report") return others ? others(call) : false;
            seen.push_back({call.window_label, call.page_url, call.args});
            // Answered before the exit check, because some pages wait for this answer before they
            // move on to the next address and report again.
            call.responder.resolve(nullptr);
            // Equality makes the exit happen once, at the report that completes the count. A
            // further one would be recorded but would not call exit again.
            if (seen.size() == expected) call.app.exit(0);
            return true;
        };
    }
};

WindowSpec window(std::string label, WindowContent content) {
    WindowSpec spec;
    spec.label = std::move(label);
    spec.content = std::move(content);
    spec.title = "Test";
    return spec;
}

// Builds the windows in the given order and stops at the first that fails. Its error becomes the
// result of the hook, so the run fails with it.
SetupHook open(std::vector<WindowSpec> specs) {
    return [specs = std::move(specs)](const AppHandle& app) -> std::expected<void, std::string> {
        for (auto& spec : specs)
            if (auto made = app.build_window(spec); !made) return std::unexpected(made.error());
        return {};
    };
}

// The asset table is a plain map looked up by exact key, such as "/probe.html" with its leading
// slash. `asked` may be null; otherwise it must outlive the run, since the lookup writes to it.
AppConfig config(std::map<std::string, std::string> assets = {}, std::vector<std::string>* asked = nullptr) {
    AppConfig c;
    c.identifier = "com.example.desktop-test";
    c.assets = [assets = std::move(assets), asked](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
        // Noted before the lookup, so keys that are not in the table are recorded too.
        if (asked) asked->emplace_back(key);
        auto it = assets.find(std::string(key));
        if (it == assets.end()) return std::nullopt;
        return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
    };
    return c;
}

// The script is passed as an argument, so braces in it are kept as they are. Callers that build
// the script with fmt::format themselves must double theirs.
std::string page(std::string_view script) {
    return fmt::format("<!DOCTYPE html><html><head><script>{}</script></head><body></body></html>", script);
}

}  // namespace

// The page loads a second file from the table and reports the value it set, so the text comes back
// only if both lookups worked and the page could reach the dispatcher.
TEST(GtkApp, OwnPagesComeFromTheAssetTableByExactKeyAndCanCallTheDispatcher) {
    Reports reports;
    std::vector<std::string> asked;
    auto assets = std::map<std::string, std::string>{
        {"/probe.html", "<!DOCTYPE html><script src='/data.js'></script><script>"
                        "window.__VEMLAR__.invoke('report', {text: window.fromTable});</script>"},
        {"/data.js", "window.fromTable = 'from the table';"},
    };
    auto run = run_gtk_for_test(
        std::move(Builder().setup(open({window("own", AppPage{"probe.html"})})).invoke_handler(reports.dispatcher())),
        config(assets, &asked));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(*run, 0);
    ASSERT_EQ(reports.seen.size(), 1u);
    EXPECT_EQ(reports.seen[0].window, "own");
    EXPECT_EQ(reports.seen[0].page_url, "vemlar://localhost/probe.html");
    EXPECT_EQ(reports.seen[0].args["text"], "from the table");
    // Compares just the first two lookups, so further requests by the web view do not matter. Both
    // must exist by now, because the reported text needed the page and then its script.
    EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 2),
              (std::vector<std::string>{"/probe.html", "/data.js"}));
}

TEST(GtkApp, InitializationScriptRunsOnlyInTopPagesOfTheWindowsOrigin) {
    // The chosen origin is A; B is the same host on another port; "localhost"
    // is another host on A's port. Every page reports what it sees, then moves on.
    const std::string probe = "typeof window.__PROBE__ === 'string' ? window.__PROBE__ : typeof window.__PROBE__";
    // B comes first because A's page is built with B's origin. Its "/" reports and then follows
    // `next`. Its "/frame" answers by postMessage, since it should have no invoke; if it had one,
    // the extra report would upset the expected sequence.
    PageServer b({
        {"/", page(fmt::format("window.__VEMLAR__.invoke('report', {{probe: {}}}).then(() => "
                               "location.href = new URLSearchParams(location.search).get('next'));",
                               probe))},
        {"/frame", page(fmt::format(
                       "var w = window.webkit && window.webkit.messageHandlers && "
                       "window.webkit.messageHandlers.vemlar_invoke;"
                       "if (window.__VEMLAR__) window.__VEMLAR__.invoke('report', {{from: 'frame'}});"
                       "parent.postMessage({{probe: {}, channel: typeof w}}, '*');",
                       probe))},
    });
    // `early` is read while the page is being parsed, so it is "set" only if the initialization
    // script ran before the page's own. The page waits for the frame's message, reports both
    // results, then goes to B with the localhost address encoded as one query value.
    PageServer a({
        {"/", fmt::format("<!DOCTYPE html><script>var early = {0};"
                          "window.addEventListener('message', e => window.__VEMLAR__.invoke('report', "
                          "{{probe: early, frame: e.data}}).then(() => location.href = '{1}/?next=' + "
                          "encodeURIComponent('http://localhost:' + location.port + '/other')));"
                          "</script><iframe src='{1}/frame'></iframe>",
                          probe, b.origin())},
        {"/other", page(fmt::format("window.__VEMLAR__.invoke('report', {{probe: {}}});", probe))},
    });
    Reports reports;
    // One report each from A, from B and from localhost, in that order; the third ends the run.
    reports.expected = 3;
    auto main = window("main", ExternalUrl{a.origin() + "/"});
    main.initialization_script = "window.__PROBE__ = 'set';";
    auto run = run_gtk_for_test(std::move(Builder().setup(open({main})).invoke_handler(reports.dispatcher())),
                                config());
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(*run, 0);
    ASSERT_EQ(reports.seen.size(), 3u);
    EXPECT_EQ(reports.seen[0].page_url, a.origin() + "/");
    // "undefined" is the text typeof gives. The frame saw neither the probe nor the native message
    // channel, though it sits inside a page that has the probe.
    EXPECT_EQ(reports.seen[0].args, (json{{"probe", "set"}, {"frame", {{"probe", "undefined"}, {"channel", "undefined"}}}}));
    // The 7 is the length of "/?next=". What follows is the encoded address, which is not
    // compared.
    EXPECT_EQ(reports.seen[1].page_url.substr(0, b.origin().size() + 7), b.origin() + "/?next=");
    EXPECT_EQ(reports.seen[1].args, (json{{"probe", "undefined"}}));
    // Same server and port as A, but under another host name, so it counts as another origin and
    // the script must not run.
    EXPECT_EQ(reports.seen[2].page_url, fmt::format("http://localhost:{}/other", a.port()));
    EXPECT_EQ(reports.seen[2].args, (json{{"probe", "undefined"}}));
}

TEST(GtkApp, UnhandledCommandsAreRejectedAndEventsReachListeningPages) {
    Reports reports;
    // Answers "ready" and "fail" and declines the rest, so "missing" stays unhandled and must be
    // rejected by the application.
    auto others = [](Invocation& call) {
        if (call.command == "ready") {
            call.responder.resolve(true);
            // Sent while "ready" is being handled. The page must therefore be listening before it
            // invokes "ready", which is the order its script keeps.
            call.app.emit("ping://x", {{"n", 7}, {"text", "é"}});
            return true;
        }
        if (call.command == "fail") {
            call.responder.reject("it failed");
            return true;
        }
        return false;
    };
    // Each catch stores the error and lets the chain go on, so the two rejections come first, then
    // the event, then the report with everything gathered.
    auto assets = std::map<std::string, std::string>{{"/index.html", page(R"JS(
        const api = window.__VEMLAR__;
        const errors = [];
        api.invoke('missing', {}).catch(e => errors.push(e))
          .then(() => api.invoke('fail')).catch(e => errors.push(e))
          .then(() => new Promise(resolve => {
             const stop = api.listen('ping://x', e => { stop(); resolve(e); });
             api.invoke('ready');
          }))
          .then(e => api.invoke('report', {errors, event: e.event, payload: e.payload}));
    )JS")}};
    auto run = run_gtk_for_test(
        std::move(Builder().setup(open({window("main", AppPage{"index.html"})})).invoke_handler(reports.dispatcher(others))),
        config(assets));
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(reports.seen.size(), 1u);
    // The first text comes from the application for a command nobody took, the second is the
    // reject text passed through unchanged.
    EXPECT_EQ(reports.seen[0].args["errors"], (json{"Command missing not found", "it failed"}));
    EXPECT_EQ(reports.seen[0].args["event"], "ping://x");
    // The "é" shows that text outside ASCII reaches the page and comes back intact.
    EXPECT_EQ(reports.seen[0].args["payload"], (json{{"n", 7}, {"text", "é"}}));
}

TEST(GtkApp, PageLoadsReachTheHandlerAndClosingTheLastWindowEndsTheLoop) {
    std::vector<std::pair<PageLoadEvent, std::string>> loads;
    std::vector<std::string> order;
    // Empty until the setup hook runs, because the page load handler is written before there is an
    // application to refer to.
    std::optional<AppHandle> handle;
    auto assets = std::map<std::string, std::string>{{"/a.html", page("")}, {"/b.html", page("")}};
    auto first = window("first", AppPage{"a.html"});
    // Starts hidden, so the show() call below acts on a window that is not yet on screen.
    first.visible = false;
    first.on_page_load = [&](const Window& view, PageLoadEvent kind, std::string_view url) {
        loads.emplace_back(kind, std::string(url));
        // Started is recorded but not acted on. The windows are closed on Finished, so both kinds
        // can be seen first.
        if (kind != PageLoadEvent::Finished) return;
        EXPECT_TRUE(view.show());
        EXPECT_TRUE(view.set_focus());
        EXPECT_TRUE(view.eval("document.title = 'x';"));
        // Closing both windows, the last one by its own handle, ends the loop with 0.
        EXPECT_TRUE(handle->get_window("second")->close());
        // A closed window can no longer be found by its label, and below, a handle kept to one
        // fails instead of acting.
        EXPECT_FALSE(handle->get_window("second"));
        EXPECT_TRUE(view.close());
        EXPECT_FALSE(view.eval("1"));
    };
    auto second = window("second", AppPage{"b.html"});
    // Every window shows the configured icon.
    std::vector<std::uint8_t> icon(4 * 4 * 4);
    // Gives neighbouring bytes different values, wrapping at 256: 1, 8, 15 and so on, 253 at index
    // 36, then 4. Swapped channels or rows would show up in the comparison.
    for (std::size_t i = 0; i < icon.size(); ++i) icon[i] = std::uint8_t(i * 7 + 1);
    std::vector<std::vector<std::uint8_t>> icons_shown;
    // `inner` copies the earlier handler before the assignment replaces it. The icons must be read
    // before `inner` runs, because it closes both windows.
    first.on_page_load = [&, inner = first.on_page_load](const Window& view, PageLoadEvent kind, std::string_view url) {
        if (kind == PageLoadEvent::Finished) {
            GList* all = gtk_window_list_toplevels();
            for (GList* l = all; l; l = l->next) {
                GdkPixbuf* shown = gtk_window_get_icon(GTK_WINDOW(l->data));
                // Toplevels without an icon are passed over, so a window that failed to get one
                // shows up as a missing entry in the final comparison.
                if (!shown) continue;
                const guint8* px = gdk_pixbuf_read_pixels(shown);
                std::vector<std::uint8_t> rgba;
                // Rows are copied one by one because the row stride may be larger than width * 4,
                // and padding would spoil the comparison.
                for (int y = 0; y < gdk_pixbuf_get_height(shown); ++y)
                    rgba.insert(rgba.end(), px + y * gdk_pixbuf_get_rowstride(shown),
                                px + y * gdk_pixbuf_get_rowstride(shown) + gdk_pixbuf_get_width(shown) * 4);
                icons_shown.push_back(std::move(rgba));
            }
            // Frees the list alone; the windows in it are not owned by the caller.
            g_list_free(all);
        }
        inner(view, kind, url);
    };
    auto setup = [&](const AppHandle& app) -> std::expected<void, std::string> {
        handle = app;
        for (auto* spec : {&first, &second})
            if (auto made = app.build_window(*spec); !made) return std::unexpected(made.error());
        // Success here is the failure: a label already in use must be refused, and the error
        // returned ends the run.
        if (app.build_window(second)) return std::unexpected("a second window with the same label was built");
        for (auto& view : app.webviews()) order.push_back(view.label());
        return {};
    };
    auto with_icon = config(assets);
    // 4 by 4 pixels of 4 bytes each, which matches the 64 bytes of `icon`.
    with_icon.window_icon = {icon, 4, 4};
    auto run = run_gtk_for_test(std::move(Builder().setup(setup)), with_icon);
    handle.reset();
    // Two equal entries, one per window, since both are still open when the first page finishes.
    EXPECT_EQ(icons_shown, (std::vector<std::vector<std::uint8_t>>{icon, icon}));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(*run, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    // Two and not four, because `second` has no page load handler.
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0], std::make_pair(PageLoadEvent::Started, std::string("vemlar://localhost/a.html")));
    EXPECT_EQ(loads[1], std::make_pair(PageLoadEvent::Finished, std::string("vemlar://localhost/a.html")));
}

TEST(GtkApp, ASetupErrorEndsTheRunWithThatError) {
    auto run = run_gtk_for_test(
        std::move(Builder().setup([](const AppHandle&) -> std::expected<void, std::string> {
            return std::unexpected("no splash today");
        })),
        config());
    ASSERT_FALSE(run);
    // Looks for the text inside the error, so wording added around it is accepted.
    EXPECT_NE(run.error().find("no splash today"), std::string::npos);
}

TEST(GtkApp, MenuEventsUiWorkAndExitComeFromAnyThread) {
    // run_gtk_for_test runs the loop on the calling thread, so the test's own thread is the UI
    // thread.
    auto ui = std::this_thread::get_id();
    std::vector<std::pair<std::string, bool>> menu_ids;  // id, on the UI thread
    bool posted_ran_on_ui = false;
    std::thread worker;
    Builder builder;
    builder.on_menu_event([&](const AppHandle& app, std::string_view id) {
        menu_ids.emplace_back(std::string(id), std::this_thread::get_id() == ui);
        // Exit is called from yet another thread, which holds its own copy of the handle because
        // it is detached and may outlast this callback.
        if (id == "last") std::thread([app] { app.exit(5); }).detach();
    });
    builder.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
        if (auto made = app.build_window(window("main", AppPage{"none.html"})); !made)
            return std::unexpected(made.error());
        // Started during setup, so its events may be posted before the loop is running; they must
        // still be delivered.
        worker = std::thread([app, &posted_ran_on_ui, ui] {
            app.deliver_menu_event("undo");
            // Posted between the two menu events, so it is queued before "last" can lead to the
            // exit.
            app.run_on_ui([&posted_ran_on_ui, ui] { posted_ran_on_ui = std::this_thread::get_id() == ui; });
            app.deliver_menu_event("last");
        });
        return {};
    });
    auto run = run_gtk_for_test(std::move(builder), config());
    // Must be joined before it goes out of scope, since destroying a joinable std::thread ends the
    // process.
    worker.join();
    ASSERT_TRUE(run) << run.error();
    // Differs from both 0, the code for a last window closed, and STUCK, so it can only be the
    // code passed to exit.
    EXPECT_EQ(*run, 5);
    EXPECT_EQ(menu_ids, (std::vector<std::pair<std::string, bool>>{{"undo", true}, {"last", true}}));
    EXPECT_TRUE(posted_ran_on_ui);
}
