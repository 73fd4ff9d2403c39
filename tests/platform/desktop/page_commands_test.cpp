// Page commands through the real GTK window: the access check sees the page's
// true URL and the window's label, and the core areas answer from GTK.
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "context/access_tables.hpp"
#include "context/deployment.hpp"
#include "desktop/page_api.hpp"
#include "platform/desktop/gtk_run.hpp"

using namespace vemlar;
using namespace vemlar::desktop;
using test_support::run_gtk_for_test;
using nlohmann::json;

namespace {

const AccessTables& shipped_tables() {
    static const AccessTables tables = *context::build_access_tables({PRODUCTION_DASHBOARD_URL, STAGING_DASHBOARD_URL});
    return tables;
}

AppConfig config(std::map<std::string, std::string> assets) {
    AppConfig c;
    c.identifier = "com.example.page-commands";
    c.info = {"Vemlar", "0.8.1", "nsis"};
    c.access = &shipped_tables();
    for (auto script : page_api_scripts()) c.page_api_scripts.emplace_back(script);
    c.assets = [assets = std::move(assets)](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
        auto it = assets.find(std::string(key));
        if (it == assets.end()) return std::nullopt;
        return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
    };
    return c;
}

WindowSpec window(std::string label, WindowContent content, std::string title) {
    WindowSpec spec;
    spec.label = std::move(label);
    spec.content = std::move(content);
    spec.title = std::move(title);
    spec.inner_size = {640, 480};
    return spec;
}

WebKitWebView* view_of(std::string_view title) {
    WebKitWebView* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && title == t) found = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(l->data)));
    }
    g_list_free(all);
    return found;
}

GtkWindow* gtk_window_titled(std::string_view title) {
    return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view_of(title))));
}

// Calls `key` and reports the outcome to the test through the (unruled) desktop command "report".
constexpr std::string_view PROBE = R"JS(
  window.__VEMLAR__.invoke('plugin:window|title', {}).then(
    v => ({ok: true, value: v}), e => ({ok: false, value: e}))
  .then(r => window.__VEMLAR__.invoke('report', {url: location.href, result: r}));
)JS";

std::string page(std::string_view script) {
    return fmt::format("<!DOCTYPE html><html><body><script>{}</script></body></html>", script);
}

}  // namespace

// The pages are put at the dashboard origins' own URLs (no network needed):
// what counts is the URL the web view reports, never what the page says.
TEST(PageCommandsGtk, TheCheckDecidesOnTheWebViewsTrueUrlAndWindowLabel) {
    const std::string production(PRODUCTION_DASHBOARD_URL), staging(STAGING_DASHBOARD_URL);
    std::vector<std::string> main_urls{production + "/some/path?q=1#frag", staging + "/", "http://localhost:3000/x",
                                       "https://elsewhere.invalid/", "http://localhost:3001/"};
    std::vector<std::pair<std::string, json>> seen;  // window, result
    std::size_t next = 0;
    std::string probe = page(PROBE);
    Builder builder;
    builder.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
        for (auto spec : {window("main", AppPage{"blank.html"}, "main window"),
                          window("splashscreen", AppPage{"probe.html"}, "splash window")})
            if (auto made = app.build_window(spec); !made) return std::unexpected(made.error());
        return {};
    });
    builder.invoke_handler([&](Invocation& call) {
        if (call.command == "blank") {
            // The main window's first page asks for the first dashboard page.
        } else if (call.command == "report") {
            // The page's own location is "about:blank": only the web view's URL counts.
            seen.emplace_back(call.window_label, call.args["result"]);
        } else {
            return false;
        }
        call.responder.resolve(nullptr);
        if (call.window_label == "main") {
            if (next < main_urls.size())
                webkit_web_view_load_alternate_html(view_of("main window"), probe.c_str(), main_urls[next++].c_str(),
                                                    nullptr);
        }
        if (seen.size() == main_urls.size() + 1) call.app.exit(0);
        return true;
    });
    auto run = run_gtk_for_test(std::move(builder),
                                config({{"/blank.html", page("window.__VEMLAR__.invoke('blank')")}, {"/probe.html", probe}}));
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(*run, 0);
    const json allowed{{"ok", true}, {"value", "main window"}};
    const json refused{{"ok", false}, {"value", "Command plugin:window|title not allowed by ACL"}};
    std::vector<std::pair<std::string, json>> expected{{"splashscreen", refused}, {"main", allowed}, {"main", allowed},
                                                       {"main", allowed},         {"main", refused}, {"main", refused}};
    // The splash page reports whenever it is ready; the main window's reports come in order.
    std::stable_partition(seen.begin(), seen.end(), [](auto& s) { return s.first == "splashscreen"; });
    EXPECT_EQ(seen, expected);
}

// The page API on a granted page: the window area reads the real GTK window,
// events go round through the event area.
TEST(PageCommandsGtk, ThePageApiReadsTheRealWindowAndEventsComeBack) {
    json report;
    std::pair<int, int> gtk_size;
    int gtk_scale = 0;
    Builder builder;
    builder.setup([](const AppHandle& app) -> std::expected<void, std::string> {
        if (auto made = app.build_window(window("main", AppPage{"index.html"}, "Vemlar main")); !made)
            return std::unexpected(made.error());
        return {};
    });
    builder.invoke_handler([&](Invocation& call) {
        if (call.command != "report") return false;
        report = call.args;
        GtkWindow* main = gtk_window_titled("Vemlar main");
        gtk_window_get_size(main, &gtk_size.first, &gtk_size.second);
        gtk_scale = gtk_widget_get_scale_factor(GTK_WIDGET(main));
        call.responder.resolve(nullptr);
        call.app.exit(0);
        return true;
    });
    auto script = page(R"JS(
      const api = window.__VEMLAR__;
      const win = api.window.getCurrentWindow();
      (async () => {
        const stop = await api.event.listen('ping://y', () => {});
        await stop();
        let heard;
        const stopZ = await api.event.listen('ping://z', e => heard(e.payload));
        const payload = new Promise(resolve => { heard = resolve; });
        await api.event.emit('ping://z', {n: 1});
        const size = await win.innerSize();
        api.invoke('report', {
          label: win.label, title: await win.title(), size: {width: size.width, height: size.height},
          scale: await win.scaleFactor(), visible: await win.isVisible(),
          windows: (await api.window.getAllWindows()).map(w => w.label),
          monitors: (await api.window.availableMonitors()).length,
          name: await api.app.getName(), kind: await api.app.getBundleType(),
          heard: await payload,
          refused: await api.invoke('plugin:window|set_title', {title: 'x'}).catch(e => e),
        });
      })();
    )JS");
    auto run = run_gtk_for_test(std::move(builder), config({{"/index.html", script}}));
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(*run, 0);
    EXPECT_EQ(report["label"], "main");
    EXPECT_EQ(report["title"], "Vemlar main");
    EXPECT_EQ(report["size"], (json{{"width", gtk_size.first * gtk_scale}, {"height", gtk_size.second * gtk_scale}}));
    EXPECT_EQ(report["scale"], gtk_scale);
    EXPECT_EQ(report["visible"], true);
    EXPECT_EQ(report["windows"], json{"main"});
    EXPECT_GE(report["monitors"], 1);
    EXPECT_EQ(report["name"], "Vemlar");
    EXPECT_EQ(report["kind"], "nsis");
    EXPECT_EQ(report["heard"], (json{{"n", 1}}));
    EXPECT_EQ(report["refused"], "Command plugin:window|set_title not allowed by ACL");
}
