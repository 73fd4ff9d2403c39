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
#include "platform/desktop/png_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "platform/desktop/page_app_config.hpp"

using namespace vemlar;
using namespace vemlar::desktop;
using test_support::run_gtk_for_test;
using nlohmann::json;

using test_support::shipped_tables;
using test_support::titled_window;

namespace {

// The identifier turns up again as the last folder of the app data path that
// ImagesTrayIconsAndPathsFromThePage expects, so the two change together.
AppConfig config(std::map<std::string, std::string> assets) {
    return test_support::page_app_config("com.example.page-commands", std::move(assets));
}

// Walks GTK's own list of toplevel windows, so the answer does not depend on the application's
// bookkeeping. The window's direct child must be the web view, since the cast is made on it. Gives
// null when no title matches; with two equal titles the later one in the list wins, so the tests
// give each window its own title.
WebKitWebView* view_of(std::string_view title) {
    WebKitWebView* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && title == t) found = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(l->data)));
    }
    // The list cells belong to the caller, the windows in them do not: this drops just the cells,
    // and the returned view stays GTK's.
    g_list_free(all);
    return found;
}

// Needs a window with this title to be open, as the null from view_of is not checked on the way.
GtkWindow* gtk_window_titled(std::string_view title) {
    return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view_of(title))));
}

// Calls `key` and reports the outcome to the test through the (unruled) desktop command "report".
constexpr std::string_view PROBE = R"JS(
  window.__VEMLAR__.invoke('plugin:window|title', {}).then(
    v => ({ok: true, value: v}), e => ({ok: false, value: e}))
  .then(r => window.__VEMLAR__.invoke('report', {url: location.href, result: r}));
)JS";

// UTF-8 stated: a script may carry a folder's name with non-ASCII letters.
std::string page(std::string_view script) {
    // The script goes in as an argument, not as part of the format string, so its braces need no
    // doubling. It must not contain a closing script tag, which would end the element early.
    return fmt::format(
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><script>{}</script></body></html>", script);
}

}  // namespace

// The pages are put at the dashboard origins' own URLs (no network needed):
// what counts is the URL the web view reports, never what the page says.
TEST(PageCommandsGtk, TheCheckDecidesOnTheWebViewsTrueUrlAndWindowLabel) {
    // The first three URLs are to be allowed and the last two refused. The path, query and
    // fragment on the first must not matter, while the port must: localhost:3000 passes and
    // localhost:3001 does not.
    const std::string production(PRODUCTION_DASHBOARD_URL), staging(STAGING_DASHBOARD_URL);
    std::vector<std::string> main_urls{production + "/some/path?q=1#frag", staging + "/", "http://localhost:3000/x",
                                       "https://elsewhere.invalid/", "http://localhost:3001/"};
    std::vector<std::pair<std::string, json>> seen;  // window, result
    // Index of the URL to load next. It moves on once per load, so each report from the main
    // window starts one further page until the five are used up.
    std::size_t next = 0;
    std::string probe = page(PROBE);
    Builder builder;
    builder.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
        for (auto spec : {titled_window("main", AppPage{"blank.html"}, "main window"),
                          titled_window("splashscreen", AppPage{"probe.html"}, "splash window")})
            if (auto made = app.build_window(spec); !made) return std::unexpected(made.error());
        return {};
    });
    // The test advances from here: "blank" makes the main window load URL 0, the report from URL 0
    // loads URL 1, and so on. The splash window's report is recorded but loads nothing.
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
            // The third argument is the URL the view will report as its own. The null after it
            // leaves the base URL unset, which is why the page itself sees about:blank.
            if (next < main_urls.size())
                webkit_web_view_load_alternate_html(view_of("main window"), probe.c_str(), main_urls[next++].c_str(),
                                                    nullptr);
        }
        // Five reports from the main window and one from the splash window make six. Counting both
        // kinds lets the run end whichever window finishes last.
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
        if (auto made = app.build_window(titled_window("main", AppPage{"index.html"}, "Vemlar main")); !made)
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
    // GTK counts in logical pixels and the page in physical ones, so the scale factor is
    // multiplied in: a window of 800 by 600 at scale 2 has to be reported as 1600 by 1200.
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

// A page opens a second window: a real GTK window with its web view, the
// page API and the default icon, whose own page the check refuses, since the
// grants name "main" only. The first page's web view opens WebKit's inspector.
TEST(PageCommandsGtk, APageOpensASecondWindowAndTheInspector) {
    // Three things have to happen before the run may end, in no fixed order: the main report, the
    // second window's report and the inspector's signal. Each of them calls check() after
    // recording itself, and the last one to arrive ends the run.
    struct Run {
        std::optional<AppHandle> app;
        std::map<std::string, json> reports;  // by the reporting window
        bool inspector_opened = false;
        void check() {
            if (app && inspector_opened && reports.size() == 2) app->exit(0);
        }
    } run;
    json main_view_size, second_window;
    // Two by two pixels at four bytes each make the 16 bytes; the same 2 and 2 are given with
    // window_icon below.
    const std::uint8_t icon_pixels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255};
    Builder builder;
    builder.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
        run.app = app;
        if (auto made = app.build_window(titled_window("main", AppPage{"index.html"}, "Vemlar main")); !made)
            return std::unexpected(made.error());
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_of("Vemlar main"));
        // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK needs.
        // That allows no captures, so the shared state comes in through the signal's user data.
        auto opened = G_CALLBACK(+[](WebKitWebInspector*, Run* r) -> gboolean {
            r->inspector_opened = true;
            r->check();
            return FALSE;  // WebKit shows it as usual
        });
        // WebKit emits open-window when the inspector wants a window of its own and attach when it
        // wants to dock in the page's window. Either one counts as opened.
        g_signal_connect(inspector, "open-window", opened, &run);
        g_signal_connect(inspector, "attach", opened, &run);
        return {};
    });
    builder.invoke_handler([&](Invocation& call) {
        if (call.command != "report") return false;
        run.reports[call.window_label] = call.args;
        if (call.window_label == "main") {
            GtkWidget* view = GTK_WIDGET(view_of("Vemlar main"));
            int scale = gtk_widget_get_scale_factor(view);
            main_view_size = {{"width", gtk_widget_get_allocated_width(view) * scale},
                              {"height", gtk_widget_get_allocated_height(view) * scale},
                              {"extras", bool(webkit_settings_get_enable_developer_extras(
                                             webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view))))}};
        } else if (WebKitWebView* view = view_of("Second window")) {
            GtkWindow* w = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
            int width = 0, height = 0;
            // The default size holds what was asked for at creation, 320 by 240 in the page's
            // call, and is compared without the scale factor.
            gtk_window_get_default_size(w, &width, &height);
            // Null when the window has no icon. That is stored as JSON null, so the comparison at
            // the end fails with a readable message instead of a null pixbuf being measured.
            GdkPixbuf* icon = gtk_window_get_icon(w);
            second_window = {{"size", {width, height}},
                             {"icon", icon ? json{gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon)} : json()}};
        }
        call.responder.resolve(nullptr);
        run.check();
        return true;
    });
    // The list of web views is read after new() has resolved, so it must hold both labels.
    // toggleDevtools() fires the inspector signal that setup listens for. The file: URL must be
    // rejected, and the catch turns the message into the value of bad, so the script still reaches
    // its report.
    auto main_page = page(R"JS(
      const api = window.__VEMLAR__;
      (async () => {
        const me = api.webview.getCurrentWebview();
        const size = await me.size(), position = await me.position();
        const second = await api.webview.WebviewWindow.new('second',
          {url: 'second.html', title: 'Second window', width: 320, height: 240});
        const all = (await api.webview.getAllWebviews()).map(v => v.label);
        await me.toggleDevtools();
        const bad = await api.webview.WebviewWindow.new('third', {url: 'file:///etc/passwd'}).catch(e => e);
        api.invoke('report', {size: {width: size.width, height: size.height}, position: {x: position.x, y: position.y},
                              second: second.label, all, bad});
      })();
    )JS");
    auto second_page = page(R"JS(
      const api = window.__VEMLAR__;
      api.invoke('plugin:window|title', {}).then(v => ({ok: true, value: v}), e => ({ok: false, value: e}))
        .then(r => api.invoke('report', {label: api.window.getCurrentWindow().label,
                                         areas: ['webview', 'image', 'tray', 'path'].every(a => a in api), title: r}));
    )JS");
    auto c = config({{"/index.html", main_page}, {"/second.html", second_page}});
    // The page passes no icon for the second window, so the 2 by 2 icon found on it must come from
    // this default.
    c.window_icon = {icon_pixels, 2, 2};
    auto result = run_gtk_for_test(std::move(builder), std::move(c));
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(*result, 0) << "reports: " << json(run.reports) << ", inspector opened: " << run.inspector_opened;
    const auto& main = run.reports["main"];
    EXPECT_EQ(main["size"], (json{{"width", main_view_size["width"]}, {"height", main_view_size["height"]}}));
    EXPECT_EQ(main["position"], (json{{"x", 0}, {"y", 0}}));
    EXPECT_EQ(main["second"], "second");
    EXPECT_EQ(main["all"], (json{"main", "second"}));
    EXPECT_EQ(main["bad"], "invalid args `url` for command `plugin:webview|create_webview_window`: `file:///etc/passwd`: "
                           "only http, https and the application's own pages may be opened");
    EXPECT_EQ(main_view_size["extras"], true);
    EXPECT_TRUE(run.inspector_opened);
    const auto& second = run.reports["second"];
    EXPECT_EQ(second["label"], "second");
    EXPECT_EQ(second["areas"], true);
    EXPECT_EQ(second["title"], (json{{"ok", false}, {"value", "Command plugin:window|title not allowed by ACL"}}));
    EXPECT_EQ(second_window, (json{{"size", {320, 240}}, {"icon", {2, 2}}}));
}

// Images decoded from PNG bytes, a tray icon built and changed, and the path
// namespace, from a granted page in the real window. Under Xvfb no tray host
// runs: the tray calls must still answer, and the icon files still be written.
TEST(PageCommandsGtk, ImagesTrayIconsAndPathsFromThePage) {
    using test_support::PNG_3X2_RGBA;
    auto icons = test_support::make_temp_dir("vemlar-tray-icons-");
    json report;
    std::vector<std::string> icon_files, left_after_close;
    Builder builder;
    builder.setup([](const AppHandle& app) -> std::expected<void, std::string> {
        if (auto made = app.build_window(titled_window("main", AppPage{"index.html"}, "Vemlar main")); !made)
            return std::unexpected(made.error());
        return {};
    });
    auto files_in = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(icons)) names.push_back(entry.path().extension());
        return names;
    };
    builder.invoke_handler([&](Invocation& call) {
        // The page awaits "look" between its last tray change and tray.close(), so the folder is
        // read at a moment when the icon file must still be there.
        if (call.command == "look") {
            icon_files = files_in();
        } else if (call.command == "report") {
            report = call.args;
            left_after_close = files_in();
            call.app.exit(0);
        } else {
            return false;
        }
        call.responder.resolve(nullptr);
        return true;
    });
    // The page decodes these bytes and picks `icons` as the folder for icon files.
    std::string bytes = json(PNG_3X2_RGBA).dump();
    // The text is a format string, so JavaScript braces are doubled and the two single pairs take
    // the byte array and the folder. Both are JSON text, which also works as a JavaScript literal,
    // with the path quoted and escaped. outcome() turns undefined into null, which survives JSON,
    // and a rejection into an 'error: ' string, so one failing step does not stop the rest. The
    // final catch sends a report too, so a script error ends the run.
    auto script = page(fmt::format(R"JS(
      const api = window.__VEMLAR__, png = new Uint8Array({}), icons = {};
      const outcome = p => p.then(v => v === undefined ? null : v, e => 'error: ' + e);
      (async () => {{
        const img = await api.image.Image.fromBytes(png);
        const size = await img.size(), rgba = Array.from(await img.rgba());
        const tray = await api.tray.TrayIcon.new({{id: 'status', icon: img, tooltip: 'Vemlar', title: 'idle'}});
        const steps = [];
        for (const step of [() => tray.setTitle('busy'), () => tray.setTooltip('3 running'), () => tray.setVisible(false),
                            () => tray.setIcon(png.buffer), () => tray.setVisible(true), () => tray.setTempDirPath(icons),
                            () => tray.setIconAsTemplate(true), () => tray.setShowMenuOnLeftClick(false),
                            () => tray.setMenu(null), () => tray.setTitle(null)])
          steps.push(await outcome(step()));
        await api.invoke('look');
        const found = await api.tray.TrayIcon.getById('status');
        await img.close();
        const closed = await outcome(img.size());
        await tray.close();
        const gone = await api.tray.TrayIcon.getById('status');
        const path = api.path;
        api.invoke('report', {{size, rgba, id: tray.id, steps, found: found.rid === tray.rid, closed, gone,
          paths: [await path.join('a', 'b/../c'), await path.basename('/x/y.txt'), await path.isAbsolute('x'),
                  await path.appDataDir(), await path.resolveDirectory(path.BaseDirectory.AppData, 'k.json'),
                  path.BaseDirectory.AppConfig]}});
      }})().catch(e => api.invoke('report', {{error: String(e)}}));
    )JS", bytes, json(icons.string()).dump()));
    auto result = run_gtk_for_test(std::move(builder), config({{"/index.html", script}}));
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(*result, 0);
    EXPECT_EQ(report["size"], (json{{"width", 3}, {"height", 2}}));
    EXPECT_EQ(report["rgba"], json(test_support::PNG_3X2_PIXELS));
    EXPECT_EQ(report["id"], "status");
    // One null for each of the ten calls in the script's list; an added step needs the count
    // raised.
    EXPECT_EQ(report["steps"], json(std::vector<json>(10, nullptr)));
    // The folder was chosen after both icons had been set, so the one file shows that the current
    // icon was written there without being set again.
    EXPECT_EQ(icon_files, std::vector<std::string>{".png"});
    EXPECT_TRUE(left_after_close.empty());
    EXPECT_EQ(report["found"], true);
    EXPECT_TRUE(report["closed"].get<std::string>().starts_with("error: resource id ")) << report["closed"];
    EXPECT_EQ(report["gone"], nullptr);
    auto data = (test_support::gtk_test_home().data_home() / "com.example.page-commands").string();
    // Joining normalises: 'a' with 'b/../c' gives a/c. The relative 'x' is not absolute, and
    // resolving k.json against AppData gives the same folder as appDataDir() with the name added.
    EXPECT_EQ(report["paths"], (json{"a/c", "y.txt", false, data, data + "/k.json", "appConfig"}));
    test_support::remove_tree(icons);
}
