// Menus a page builds through the page API, in real GTK windows: the menu bar
// shows them, changes reach it, choosing an entry reaches the application and
// the page, and only granted pages may build menus at all.
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/access_tables.hpp"
#include "context/deployment.hpp"
#include "desktop/page_api.hpp"
#include "platform/desktop/gtk_menu_probe.hpp"
#include "platform/desktop/gtk_run.hpp"
#include "platform/desktop/page_server.hpp"
#include "platform/desktop/page_app_config.hpp"

using namespace vemlar;
using namespace vemlar::desktop;
using namespace vemlar::test_support;
using nlohmann::json;

using test_support::shipped_tables;
using test_support::titled_window;

namespace {

// The map's keys are asset paths with a leading slash, such as "/index.html", and its values are
// complete documents made by page(). An AppPage names the same file without the slash. The map is
// taken by value so that callers can pass a braced list and have it moved on.
AppConfig config(std::map<std::string, std::string> assets) {
    return test_support::page_app_config("com.example.menus", std::move(assets));
}

// The script goes in as an argument of fmt::format, so its own braces are not read as placeholders
// and need no doubling. It is not escaped either: a script containing a closing script tag would
// end the element early. An empty script gives a page that does nothing.
std::string page(std::string_view script) {
    return fmt::format("<!DOCTYPE html><html><body><script>{}</script></body></html>", script);
}

// The order inside the script matters. `wrap` is declared outside the async function because its
// action closure reads it long after it is assigned, and `only` is built before the 'built' report
// because window.next() needs it as soon as the test evaluates it. That report goes out after
// every change has been awaited, so the native side finds a settled menu bar. A rejected call
// turns into a report whose step is 'error'.
constexpr std::string_view BUILDER_PAGE = R"JS(
  const api = window.__VEMLAR__;
  const m = api.menu;
  const report = data => api.invoke('report', data);
  let wrap, only;
  window.next = async () => {
    const previous = await only.setAsAppMenu();
    report({step: 'app', previous: previous});
  };
  (async () => {
    wrap = await m.CheckMenuItem.new({id: 'wrap', text: 'Wrap', checked: true,
      action: (id, p) => wrap.isChecked().then(now => report({step: 'action', id, checked: p.checked, now}))});
    const bar = await m.Menu.new({items: [
      {text: '&Edit', items: [
        {id: 'undo', text: 'Undo', accelerator: 'CmdOrCtrl+Z', action: id => report({step: 'action', id})},
        {id: 'line', item: 'Separator'},
        wrap,
        {item: 'Copy'},
        {id: 'pic', text: 'Picture', icon: 'edit-find'},
        {id: 'mac', item: 'Services'},
      ]},
      {text: 'Help', items: [{id: 'about-us', text: 'About us'}]},
    ]});
    const previous = await bar.setAsWindowMenu();
    const undo = await bar.get('undo');
    await undo.setText('Undo typing');
    const text = await undo.text();
    await undo.setEnabled(false);
    const disabled = await undo.isEnabled();
    await undo.setEnabled(true);
    await wrap.setChecked(false);
    const checked = await wrap.isChecked();
    const help = (await bar.items())[1];
    await help.append(await m.MenuItem.new({id: 'late', text: 'Late entry', enabled: false}));
    only = await m.Menu.new({items: [{text: 'Only', items: [{id: 'only', text: 'Only entry'}]}]});
    report({step: 'built', previous, text, disabled, checked, help: await help.text(),
            kinds: (await help.items()).map(e => e instanceof m.MenuItem)});
  })().catch(e => report({step: 'error', error: String(e)}));
)JS";

}  // namespace

// The report handler works as a small state machine in which each report sets off the next:
// 'built' presses the Undo shortcut, the undo action activates Wrap, the wrap action evaluates
// window.next(), and the 'app' report ends the run. A missing link therefore shows up either as a
// distinct non-zero exit code or as a run that does not reach its last step.
TEST(MenuGtk, APageBuiltMenuBarShowsChangesAndChoicesReachTheApplicationAndThePage) {
    // These locals are captured by reference in the handlers, so they are declared before the
    // builder and read again once the run has returned.
    std::vector<json> reports;
    std::vector<std::string> heard;
    json bar_after_build, later_bar, main_bar_after_app;
    Builder builder;
    builder.setup([](const AppHandle& app) -> std::expected<void, std::string> {
        if (auto made = app.build_window(titled_window("main", AppPage{"index.html"}, "Menu main")); !made)
            return std::unexpected(made.error());
        return {};
    });
    builder.on_menu_event([&](const AppHandle&, std::string_view id) { heard.emplace_back(id); });
    builder.invoke_handler([&](Invocation& call) {
        // Returning false tells the caller that this handler did not take the command; the
        // branches below return true because they have answered it.
        if (call.command != "report") return false;
        // The page's promise is settled before any step runs, because several steps end the
        // application and the call would otherwise be left without an answer.
        call.responder.resolve(nullptr);
        reports.push_back(call.args);
        const auto step = call.args.value("step", "");
        // The widgets are looked up afresh for each report rather than kept, since setting the
        // application menu changes what the window shows. `bar` is null when the window itself is
        // not found, so testing `bar` covers both cases.
        GtkWindow* main = gtk_window_with_title("Menu main");
        GtkWidget* bar = main ? menu_bar_of(main) : nullptr;
        if (step == "built") {
            // The bar is described before anything is chosen. Wrap is unchecked at this point, and
            // choosing it later flips it, so a later snapshot would no longer match the expected
            // `checked: false`.
            bar_after_build = describe_menu_bar(main);
            // Undo by its shortcut, as the keyboard would choose it.
            if (!bar || !gtk_accel_groups_activate(G_OBJECT(main), GDK_KEY_z, GDK_CONTROL_MASK)) call.app.exit(2);
        } else if (step == "action" && call.args["id"] == "undo") {
            // The path uses the labels as shown, so it says "Edit" although the page wrote
            // "&Edit". Activating a check item toggles it, which takes Wrap from false to true
            // before its action reports.
            if (GtkWidget* wrap = menu_entry(bar, {"Edit", "Wrap"})) gtk_menu_item_activate(GTK_MENU_ITEM(wrap));
            else call.app.exit(3);
        } else if (step == "action" && call.args["id"] == "wrap") {
            (void)call.app.get_window("main")->eval("window.next();");
        } else if (step == "app") {
            // The page sends this report after setAsAppMenu() has resolved, so the main window
            // should already show the replacement bar here.
            main_bar_after_app = describe_menu_bar(main);
            // This window has to be made after the application menu is set, because the point is
            // that new windows pick that menu up. It loads the blank page so that it sends no
            // reports of its own, which would run this handler again.
            if (!call.app.build_window(titled_window("later", AppPage{"blank.html"}, "Menu later")))
                return call.app.exit(4), true;
            // The new window's bar is read in the same handler call that built it, so the menu
            // must be in place by the time build_window returns.
            later_bar = describe_menu_bar(gtk_window_with_title("Menu later"));
            call.app.exit(0);
        } else {
            // This catches an unexpected step, including the page's own 'error' report. The
            // assertion on the exit code prints all the reports, so the page's error text is
            // visible there.
            call.app.exit(5);
        }
        return true;
    });
    auto run = run_gtk_for_test(std::move(builder),
                                config({{"/index.html", page(BUILDER_PAGE)}, {"/blank.html", page("")}}));
    // An empty `run` means that the run itself failed and carries the reason; otherwise it holds
    // the exit code set by one of the steps above.
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(*run, 0) << json(reports).dump();

    // This guards the index below. The first report is compared before the total is checked, so a
    // chain that breaks early still shows whether the building part was right.
    ASSERT_GE(reports.size(), 1u);
    // `disabled` holds what isEnabled() answered after setEnabled(false), so false is the expected
    // value. `previous` is null because the window had no menu before, and the two `kinds` show
    // that both the entry given inline and the one appended later come back as MenuItem objects.
    EXPECT_EQ(reports[0], (json{{"step", "built"},
                                {"previous", nullptr},
                                {"text", "Undo typing"},
                                {"disabled", false},
                                {"checked", false},
                                {"help", "Help"},
                                {"kinds", {true, true}}}));
    // What the user sees: mnemonics unmarked, the separator, the predefined entry with the
    // shortcut the web view answers to, the icon; macOS-only entries left out.
    const json edit_entries{{{"text", "Undo typing"}, {"enabled", true}, {"shortcut", "<Primary>z"}},
                            {{"separator", true}},
                            {{"text", "Wrap"}, {"enabled", true}, {"checked", false}},
                            {{"text", "Copy"}, {"enabled", true}, {"shortcut", "<Primary>c"}},
                            {{"text", "Picture"}, {"enabled", true}, {"icon", true}}};
    // "Late entry" was appended after the bar had been set on the window, so seeing it here proves
    // that a change of structure reaches widgets already on screen, as the new text of Undo does
    // for a change of label.
    const json help_entries{{{"text", "About us"}, {"enabled", true}}, {{"text", "Late entry"}, {"enabled", false}}};
    EXPECT_EQ(bar_after_build, (json{{{"text", "Edit"}, {"enabled", true}, {"items", edit_entries}},
                                     {{"text", "Help"}, {"enabled", true}, {"items", help_entries}}}));
    // Choosing Undo by its shortcut, then Wrap (which flips it) from the menu.
    ASSERT_EQ(reports.size(), 4u) << json(reports).dump();
    EXPECT_EQ(reports[1], (json{{"step", "action"}, {"id", "undo"}}));
    // `checked` comes with the action event and `now` is read back through isChecked(). Both are
    // true although the page had set false, so the flip happens before the page is told, and the
    // event agrees with the stored state.
    EXPECT_EQ(reports[2], (json{{"step", "action"}, {"id", "wrap"}, {"checked", true}, {"now", true}}));
    EXPECT_EQ(heard, (std::vector<std::string>{"undo", "wrap"}));
    // The application menu replaces the window's menu and goes on windows made later.
    EXPECT_EQ(reports[3], (json{{"step", "app"}, {"previous", nullptr}}));
    // The JSON library turns a braced list into an object when every element is a pair starting
    // with a string, and into an array otherwise. The extra brace level here therefore makes an
    // array holding one object, both for the bar and for its `items`.
    const json only{{{"text", "Only"}, {"enabled", true}, {"items", {{{"text", "Only entry"}, {"enabled", true}}}}}};
    EXPECT_EQ(main_bar_after_app, only);
    EXPECT_EQ(later_bar, only);
}

// The menu commands stay behind the access check: a page of another origin in
// the main window, and the application's own page in another window, are refused.
TEST(MenuGtk, PagesWithoutTheGrantCannotBuildMenus) {
    // The rejection handler returns the error as a plain value, so one report carries either
    // 'built' or the refusal. The same script serves both windows, which leaves the origin and the
    // window label as the differences between them.
    constexpr std::string_view TRY = R"JS(
      window.__VEMLAR__.menu.Menu.new({items: [{text: 'Edit', items: [{id: 'undo', text: 'Undo'}]}]})
        .then(m => m.setAsWindowMenu()).then(() => 'built', e => e)
        .then(outcome => window.__VEMLAR__.invoke('report', {outcome}));
    )JS";
    // The server is created before the builder's setup runs because the main window's URL is made
    // from its origin, and it stays alive until the test ends.
    PageServer server({{"/", page(TRY)}});
    std::map<std::string, json> outcomes;
    bool bars = false;
    Builder builder;
    builder.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
        for (auto spec : {titled_window("main", ExternalUrl{server.origin() + "/"}, "Elsewhere"),
                          titled_window("other", AppPage{"index.html"}, "Other")})
            if (auto made = app.build_window(spec); !made) return std::unexpected(made.error());
        return {};
    });
    builder.invoke_handler([&](Invocation& call) {
        if (call.command != "report") return false;
        call.responder.resolve(nullptr);
        // Outcomes are keyed by window label because the two pages may report in either order. A
        // second report from one window would overwrite its entry instead of being counted as the
        // other window's.
        outcomes[call.window_label] = call.args["outcome"];
        if (outcomes.size() == 2) {
            // The bars are inspected once both pages have had their answer, so neither window can
            // still be in the middle of its attempt.
            bars = menu_bar_of(gtk_window_with_title("Elsewhere")) || menu_bar_of(gtk_window_with_title("Other"));
            call.app.exit(0);
        }
        return true;
    });
    auto run = run_gtk_for_test(std::move(builder), config({{"/index.html", page(TRY)}}));
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(*run, 0);
    // The refusal names `new`, the script's first menu call, so setAsWindowMenu() is not reached.
    // The `report` command still gets through from both windows, which is how the outcomes arrive.
    const json refused = "Command plugin:menu|new not allowed by ACL";
    EXPECT_EQ(outcomes, (std::map<std::string, json>{{"main", refused}, {"other", refused}}));
    EXPECT_FALSE(bars);
}

// A context menu opens over the web view where the page asks, and a choice
// from it reaches the application like one from the menu bar.
TEST(MenuGtk, APopupMenuOpensOverTheWindowAndItsChoiceIsHeard) {
    // 'open' is reported while the menu is still up, since the choice is made in the handler of
    // that very report. popup() therefore has to resolve when the menu opens rather than when it
    // closes.
    constexpr std::string_view POPUP = R"JS(
      const m = window.__VEMLAR__.menu;
      m.Menu.new({items: [{id: 'cut-it', text: 'Cut it'}, {item: 'Separator'}, {id: 'keep', text: 'Keep'}]})
        .then(menu => menu.popup({x: 40, y: 30}))
        .then(() => 'open', e => e)
        .then(outcome => window.__VEMLAR__.invoke('report', {outcome}));
    )JS";
    json outcome, shown;
    std::vector<std::string> heard;
    Builder builder;
    builder.setup([](const AppHandle& app) -> std::expected<void, std::string> {
        if (auto made = app.build_window(titled_window("main", AppPage{"index.html"}, "Popup main")); !made)
            return std::unexpected(made.error());
        return {};
    });
    // Exit code 0 comes from this listener alone, so the run succeeds only if the choice is really
    // heard.
    builder.on_menu_event([&](const AppHandle& app, std::string_view id) {
        heard.emplace_back(id);
        app.exit(0);
    });
    builder.invoke_handler([&](Invocation& call) {
        if (call.command != "report") return false;
        call.responder.resolve(nullptr);
        outcome = call.args["outcome"];
        GtkWidget* menu = nullptr;
        // GTK puts a popup menu in a toplevel window of its own, so looking inside the main window
        // would not find it. The returned list belongs to the caller but the widgets in it do not,
        // hence g_list_free, which releases just the list.
        GList* all = gtk_window_list_toplevels();
        // Unmapped toplevels are skipped because a menu that exists but is not on screen does not
        // count as open. The `!menu` test keeps the first match.
        for (GList* l = all; l; l = l->next)
            if (gtk_widget_get_mapped(GTK_WIDGET(l->data)) && !menu)
                menu = find_widget(GTK_WIDGET(l->data), GTK_TYPE_MENU);
        g_list_free(all);
        if (!menu) return call.app.exit(2), true;
        // Starting from an empty array makes a menu without entries come out as [] rather than
        // null. The entries are described before one is activated, because that closes the menu.
        shown = json::array();
        for (GtkWidget* item : gtk_children(menu)) shown.push_back(describe_entry(item));
        // As a click does: the menu closes, then the entry is activated.
        gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), menu_entry(menu, {"Keep"}), TRUE);
        return true;
    });
    auto run = run_gtk_for_test(std::move(builder), config({{"/index.html", page(POPUP)}}));
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(*run, 0) << outcome;
    EXPECT_EQ(outcome, "open");
    EXPECT_EQ(
        shown,
        (json{{{"text", "Cut it"}, {"enabled", true}}, {{"separator", true}}, {{"text", "Keep"}, {"enabled", true}}}));
    EXPECT_EQ(heard, std::vector<std::string>{"keep"});
}

// Every method of the page API's menu namespace, each answered by its command.
TEST(MenuGtk, EveryMenuMethodOfThePageApiReachesItsCommand) {
    // The order can be followed by hand: append gives a; prepending [sub, line] gives sub, line,
    // a; inserting [icon, check] at 1 gives sub, icon, check, line, a. removeAt(2) then takes
    // check out, and removing a leaves sub, icon, line. The icon's 16 bytes are 2 x 2 pixels of 4
    // bytes each.
    constexpr std::string_view ALL = R"JS(
      const m = window.__VEMLAR__.menu;
      (async () => {
        const r = {};
        const menu = await m.Menu.new({id: 'root'});
        const a = await m.MenuItem.new({id: 'a', text: 'A'});
        const sub = await m.Submenu.new({id: 'sub', text: 'Sub', items: [{id: 'inner', text: 'Inner'}]});
        const icon = await m.IconMenuItem.new({id: 'icon', text: 'Icon', icon: 'edit-find'});
        const check = await m.CheckMenuItem.new({id: 'check', text: 'Check'});
        const line = await m.PredefinedMenuItem.new({id: 'line', item: 'Separator'});
        const quit = await m.PredefinedMenuItem.new({item: 'Quit'});
        await menu.append(a);
        await menu.prepend([sub, line]);
        await menu.insert([icon, check], 1);
        r.order = (await menu.items()).map(e => e.id);
        r.classes = (await menu.items()).map(e => e.constructor.name);
        r.removedAt = (await menu.removeAt(2)).id;
        await menu.remove(a);
        r.after = (await menu.items()).map(e => e.id);
        r.inner = (await menu.get('inner')).id;
        r.missing = await menu.get('nothing');
        await icon.setIcon({rgba: new Uint8Array(16).fill(200), width: 2, height: 2});
        await icon.setAccelerator('Alt+F2');
        await icon.setAccelerator(null);
        await sub.setEnabled(false);
        r.subEnabled = await sub.isEnabled();
        await sub.setText('Renamed');
        r.subText = await sub.text();
        r.quitText = await quit.text();
        await quit.setText('Leave');
        r.quitRenamed = await quit.text();
        r.nsapp = [await sub.setAsWindowsMenuForNSApp(), await sub.setAsHelpMenuForNSApp()];
        r.previous = await menu.setAsWindowMenu('main');
        r.previousApp = await menu.setAsAppMenu();
        const standard = await m.Menu.default();
        r.standard = (await standard.items()).length;
        r.replaced = (await standard.setAsWindowMenu()).id;
        r.refusedSeparator = await line.setText('x').catch(e => e);
        window.__VEMLAR__.invoke('report', r);
      })().catch(e => window.__VEMLAR__.invoke('report', {error: String(e)}));
    )JS";
    json report, bar;
    Builder builder;
    builder.setup([](const AppHandle& app) -> std::expected<void, std::string> {
        if (auto made = app.build_window(titled_window("main", AppPage{"index.html"}, "All main")); !made)
            return std::unexpected(made.error());
        return {};
    });
    builder.invoke_handler([&](Invocation& call) {
        if (call.command != "report") return false;
        call.responder.resolve(nullptr);
        report = call.args;
        // The script's last menu change puts the default menu on the window, so this shows the
        // default bar and not `root`.
        bar = describe_menu_bar(gtk_window_with_title("All main"));
        call.app.exit(0);
        return true;
    });
    auto run = run_gtk_for_test(std::move(builder), config({{"/index.html", page(ALL)}}));
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(*run, 0);
    // `previousApp` is null although the window already had a menu, so the two settings are
    // tracked apart. `replaced` is `root`, the menu set through both. If a call in the script
    // rejects, the report holds just an `error` key and this comparison prints it.
    EXPECT_EQ(report, (json{{"order", {"sub", "icon", "check", "line", "a"}},
                            {"classes", {"Submenu", "IconMenuItem", "CheckMenuItem", "PredefinedMenuItem", "MenuItem"}},
                            {"removedAt", "check"},
                            {"after", {"sub", "icon", "line"}},
                            {"inner", "inner"},
                            {"missing", nullptr},
                            {"subEnabled", false},
                            {"subText", "Renamed"},
                            {"quitText", "Quit Vemlar"},
                            {"quitRenamed", "Leave"},
                            {"nsapp", {nullptr, nullptr}},
                            {"previous", nullptr},
                            {"previousApp", nullptr},
                            {"standard", 5},
                            {"replaced", "root"},
                            {"refusedSeparator", "invalid args `rid` for command `plugin:menu|set_text`: a separator "
                                                 "does not take this command"}}));
    ASSERT_TRUE(bar.is_array()) << bar;
    std::vector<std::string> texts;
    for (auto& entry : bar) texts.push_back(entry["text"]);
    // The application menu is still `root` here, so a menu set on the window afterwards takes its
    // place there.
    EXPECT_EQ(texts, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
}
