// Link clicks in a real GTK window. A click that would open a new window on a
// web, mail or telephone link goes to the opener (a recording one here), once,
// in the top frame and in a frame of another origin alike; every other click
// is left to the page. The first table clicks with the page's own script
// events, which the top frame's page script sees; the others with the user's
// input as the window system delivers it, which a frame's clicks need: the web
// view reports the keys held only for the user's own input.
#include <functional>
#include <optional>
#include <tuple>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>

#include "platform/desktop/gtk_menu_probe.hpp"
#include "platform/desktop/gtk_run.hpp"
#include "platform/desktop/page_app_config.hpp"
#include "platform/desktop/page_server.hpp"
#include "platform/desktop/recording_opener.hpp"

using namespace vemlar;
using namespace vemlar::desktop;
using nlohmann::json;

namespace {

struct Click {
    int button;  // as the page sees it: 0 primary, 1 middle, 2 secondary
    bool ctrl, shift, meta, alt;
    std::string target;
    std::string url;
    bool page_handles;    // the page's own handler cancels it first
    bool by_key = false;  // Enter on the focused link, which the page sees as a primary click
};

std::string url_for(std::string_view scheme, std::size_t n) {
    if (scheme == "mailto") return fmt::format("mailto:case{}@example.com", n);
    if (scheme == "tel") return fmt::format("tel:+4100{}", n);
    return fmt::format("{}://example.com/case/{}", scheme, n);
}

// The rule a user relies on, written out once for every table.
bool handed_over(const Click& c) {
    const bool new_window = c.target == "_blank" || c.target == "_BLANK" || c.ctrl || c.shift;
    const bool scheme = c.url.starts_with("http://") || c.url.starts_with("https://") ||
                        c.url.starts_with("mailto:") || c.url.starts_with("tel:");
    return c.button == 0 && !c.meta && !c.alt && !c.page_handles && new_window && scheme;
}

// Every target, key and scheme together, then the other buttons, the clicks
// the page handles itself and an anchor without an address.
std::vector<Click> link_cases() {
    std::vector<Click> cases;
    struct Keys {
        bool ctrl, shift, meta, alt;
    };
    const Keys keys[] = {{false, false, false, false}, {true, false, false, false}, {false, true, false, false},
                         {false, false, true, false},  {false, false, false, true}, {true, false, false, true},
                         {true, true, false, false}};
    for (const auto& k : keys)
        for (std::string target : {"", "_blank", "_self", "_BLANK", "_top"})
            for (std::string scheme : {"http", "https", "mailto", "tel", "ftp", "file"})
                cases.push_back({0, k.ctrl, k.shift, k.meta, k.alt, target, url_for(scheme, cases.size()), false});
    cases.push_back({1, false, false, false, false, "_blank", url_for("https", cases.size()), false});
    cases.push_back({2, true, false, false, false, "", url_for("https", cases.size()), false});
    cases.push_back({0, false, false, false, false, "_blank", url_for("https", cases.size()), true});
    cases.push_back({0, true, false, false, false, "", url_for("http", cases.size()), true});
    // An anchor without an address is no link.
    cases.push_back({0, false, false, false, false, "_blank", "", false});
    return cases;
}

json table_of(const std::vector<Click>& cases) {
    json table = json::array();
    for (const auto& c : cases)
        table.push_back({{"button", c.button}, {"ctrl", c.ctrl}, {"shift", c.shift}, {"meta", c.meta},
                         {"alt", c.alt}, {"target", c.target}, {"url", c.url}, {"page_handles", c.page_handles},
                         {"by_key", c.by_key}});
    return table;
}

// A click the opener does not take and the page leaves alone follows the link
// in the frame it names, unless into a file, which no page of the web may load.
bool followed_by_the_page(const Click& c) {
    return !handed_over(c) && !c.page_handles && c.button == 0 && c.target != "_blank" && c.target != "_BLANK" &&
           !c.url.empty() && !c.url.starts_with("file:");
}

std::vector<std::string> urls_where(const std::vector<Click>& cases, bool (*rule)(const Click&)) {
    std::vector<std::string> urls;
    for (const auto& c : cases)
        if (rule(c)) urls.push_back(c.url);
    return urls;
}

// The top page's console errors, sent once the answers already on their way
// to the page have come: after the answer to one more call.
constexpr std::string_view CONSOLE_ERRORS = R"JS(
  var errors = [];
  console.error = function (error) { errors.push(String(error)); };
  function reportErrors() { return window.__VEMLAR__.invoke('errors', { errors: errors }); }
)JS";

// A case's link, with an element inside it; where the case says so, the
// page's own handler on the link cancels the click first.
constexpr std::string_view LINK_FOR = R"JS(
  function linkFor(c, n) {
    var a = document.createElement('a');
    if (c.url) a.href = c.url;
    if (c.target) a.target = c.target;
    var inner = document.createElement('span');
    inner.textContent = 'link ' + n;
    a.appendChild(inner);
    if (c.page_handles) a.addEventListener('click', function (e) { e.preventDefault(); });
    document.body.appendChild(a);
    return a;
  }
)JS";

// The top page passes the links' messages on (its frame's or its own), with
// the link's place in the window.
constexpr std::string_view PASS_ON = R"JS(
  if (window === window.top) window.addEventListener('message', function (e) {
    var frame = document.querySelector('iframe');
    if (e.source !== (frame ? frame.contentWindow : window)) return;
    var m = e.data;
    if (frame && m.x !== undefined) {
      var box = frame.getBoundingClientRect();
      m.x += box.left;
      m.y += box.top;
    }
    if (frame) m.frameDocument = frame.contentDocument === null ? 'hidden' : 'readable';
    var sent = window.__VEMLAR__.invoke('frame', m);
    if (m.done) sent.then(reportErrors);
  });
)JS";

// `page` with its scripts and the cases' table in place.
std::string page_of(std::string_view page, const std::vector<Click>& cases, std::string_view frame_url = {}) {
    std::string text(page);
    for (auto [mark, value] : {std::pair<std::string_view, std::string>{"%ERRORS%", std::string(CONSOLE_ERRORS)},
                               {"%LINK_FOR%", std::string(LINK_FOR)},
                               {"%PASS_ON%", std::string(PASS_ON)},
                               {"%CASES%", table_of(cases).dump()},
                               {"%FRAME%", std::string(frame_url)}})
        if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
    return text;
}

// What one run left behind.
struct Outcome {
    std::vector<std::string> opened;  // what the opener was handed, in order
    json errors;                      // the top page's console errors
    json page;                        // what the clicked page reported
    std::vector<std::string> callers;  // the page URL of every call that reached the application
};

// Runs a window on the application's own page `page` and ends once the page's
// "errors" call came; `on_call` answers the page's other calls.
Outcome run_links(const std::string& page, const AccessTables& tables, SetupHook after_setup,
                  std::function<void(Invocation&, Outcome&)> on_call) {
    test_support::RecordingOpenerInPlace recorder;
    auto config = test_support::page_app_config("com.example.link-clicks", {{"/links.html", page}});
    config.access = &tables;
    Outcome outcome;
    Builder builder;
    builder.setup([after_setup](const AppHandle& app) -> std::expected<void, std::string> {
        if (auto made = app.build_window(test_support::titled_window("main", AppPage{"links.html"}, "links")); !made)
            return std::unexpected(made.error());
        return after_setup ? after_setup(app) : std::expected<void, std::string>{};
    });
    builder.invoke_handler([&](Invocation& call) {
        outcome.callers.push_back(call.page_url);
        if (call.command == "errors") {
            outcome.errors = call.args["errors"];
            call.responder.resolve(nullptr);
            call.app.exit(0);
        } else {
            on_call(call, outcome);
        }
        return true;
    });
    auto run = test_support::run_gtk_for_test(std::move(builder), std::move(config));
    EXPECT_TRUE(run) << run.error();
    EXPECT_EQ(run.value_or(-1), 0);
    outcome.opened = recorder->opened();
    return outcome;
}

// Clicks every case's link (or an element inside it) and reports, per case,
// whether the default action was cancelled by the time the click reached the
// page's last listener, which then keeps the page where it is.
constexpr std::string_view TOP_FRAME_PAGE = R"HTML(<!DOCTYPE html><html><body><script>%ERRORS%%LINK_FOR%
  var cases = %CASES%;
  var prevented = [];
  window.addEventListener('click', function (e) { prevented.push(e.defaultPrevented); e.preventDefault(); });
  cases.forEach(function (c, i) {
    var a = linkFor(c, i);
    (i % 2 ? a.firstChild : a).dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true,
      button: c.button, ctrlKey: c.ctrl, shiftKey: c.shift, metaKey: c.meta, altKey: c.alt }));
  });
  window.__VEMLAR__.invoke('clicked', { prevented: prevented }).then(reportErrors);
</script></body></html>)HTML";

Outcome click_in_top_frame(const std::vector<Click>& cases, const AccessTables& tables) {
    return run_links(page_of(TOP_FRAME_PAGE, cases), tables, nullptr, [](Invocation& call, Outcome& outcome) {
        if (call.command != "clicked") return call.responder.reject("unexpected call");
        outcome.page = call.args["prevented"];
        call.responder.resolve(nullptr);
    });
}

// Shows one case's link at a time and tells the page that holds it where it
// is; the test then clicks it as a user would. It reports what its last
// listener saw of each click before it shows the next link. In a frame it also
// tries the page API on its own, which must reach nothing.
constexpr std::string_view LINKS_PAGE = R"HTML(<!DOCTYPE html><html><head><style>
  body { margin: 0; }
  a { position: absolute; left: 20px; top: 20px; width: 300px; height: 40px; display: block; }
  span { display: inline-block; width: 100px; height: 40px; }
</style></head><body><script>%ERRORS%%PASS_ON%%LINK_FOR%
  var cases = %CASES%;
  var probe = {
    origin: location.origin,
    bridge: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vemlar_invoke),
    parent: (function () { try { return typeof parent.document.body; } catch (e) { return e.name; } })()
  };
  if (window !== window.top && window.__VEMLAR__) {
    window.__VEMLAR__.opener.openUrl('https://example.com/from-the-frame-script').catch(function () {});
    window.__VEMLAR__.invoke('frame', { own: true }).catch(function () {});
  }
  var at = -1, link = null, seen = [];
  // No context menu takes the pointer away from the next click.
  window.addEventListener('contextmenu', function (e) { e.preventDefault(); });
  function saw(e) {
    seen.push({ button: e.button === undefined ? 'key' : e.button, ctrl: e.ctrlKey, shift: e.shiftKey,
                meta: e.metaKey, alt: e.altKey });
    // After the click's own default action.
    setTimeout(function () { show(at + 1); });
  }
  window.addEventListener('mouseup', saw);
  window.addEventListener('keyup', saw);
  function show(n) {
    if (link) link.remove();
    if (n === cases.length) return parent.postMessage({ done: true, seen: seen, probe: probe }, '*');
    at = n;
    link = linkFor(cases[n], n);
    if (cases[n].by_key) link.focus();
    var box = link.getBoundingClientRect();
    parent.postMessage({ at: n, x: box.left + (n % 2 ? 50 : 250), y: box.top + 20 }, '*');
  }
  show(0);
</script></body></html>)HTML";

// The application's own page, holding the links in a frame of another origin.
constexpr std::string_view FRAMES_PAGE = R"HTML(<!DOCTYPE html><html><head><style>
  body { margin: 0; }
  iframe { position: absolute; left: 30px; top: 40px; width: 500px; height: 200px; border: 0; }
</style><script>%ERRORS%%PASS_ON%</script></head><body><iframe src="%FRAME%"></iframe></body></html>)HTML";

// The user's own input to the web view: a press and release of a mouse button
// or of Enter, with the keys held.
class UserInput {
public:
    explicit UserInput(WebKitWebView* view) : view_(view) {}

    void click(const Click& c, double x, double y) {
        guint keys = (c.ctrl ? GDK_CONTROL_MASK : 0) | (c.shift ? GDK_SHIFT_MASK : 0) |
                     (c.meta ? GDK_META_MASK : 0) | (c.alt ? GDK_MOD1_MASK : 0);
        if (c.by_key) {
            key(GDK_KEY_PRESS, keys);
            key(GDK_KEY_RELEASE, keys);
            return;
        }
        button(GDK_BUTTON_PRESS, guint(c.button + 1), keys, x, y);
        button(GDK_BUTTON_RELEASE, guint(c.button + 1), keys, x, y);
    }

private:
    GdkEvent* event(GdkEventType type) {
        GdkEvent* e = gdk_event_new(type);
        e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(view_))));
        e->any.send_event = TRUE;
        return e;
    }
    void deliver(GdkEvent* e, GdkDevice* device) {
        gdk_event_set_device(e, device);
        gtk_widget_event(GTK_WIDGET(view_), e);
        gdk_event_free(e);
    }
    GdkSeat* seat() { return gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(view_))); }

    void button(GdkEventType type, guint number, guint keys, double x, double y) {
        GdkEvent* e = event(type);
        // Far enough apart that no two clicks make a double click.
        e->button.time = time_ += 10000;
        e->button.x = x;
        e->button.y = y;
        e->button.state = keys;
        e->button.button = number;
        deliver(e, gdk_seat_get_pointer(seat()));
    }
    void key(GdkEventType type, guint keys) {
        GdkEvent* e = event(type);
        e->key.time = time_ += 10000;
        e->key.state = keys;
        e->key.keyval = GDK_KEY_Return;
        GdkKeymapKey* codes = nullptr;
        gint count = 0;
        if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gtk_widget_get_display(GTK_WIDGET(view_))),
                                              GDK_KEY_Return, &codes, &count) &&
            count > 0)
            e->key.hardware_keycode = guint16(codes[0].keycode);
        g_free(codes);
        deliver(e, gdk_seat_get_keyboard(seat()));
    }

    WebKitWebView* view_;
    guint32 time_ = 1000;
};

// Stands in for the rest of the web: a link click the application let go
// ahead is recorded, and the frame stays where it is rather than leave for the
// network. It runs after the application's own decision.
struct LetThrough {
    std::vector<std::string> navigations;
    std::vector<std::string> new_windows;

    void watch(WebKitWebView* view) {
        g_signal_connect(view, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        LetThrough* self) -> gboolean { return self->decide(decision, type); }),
                         this);
    }
    gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) new_windows.push_back(uri);
        else if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
            navigations.push_back(uri);
        else return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
};

// A run of the user's own clicks on the links, in a frame or in the top page.
struct UserRun {
    Outcome outcome;
    LetThrough let_through;
    json frame_calls = json::array();  // what a frame's own page API reached
    std::string links_origin;
};

enum class Links { InAFrame, InTheTopPage };

void click_as_the_user(UserRun& run, const std::vector<Click>& cases, const AccessTables& tables, Links where) {
    test_support::PageServer frame_server({{"/frame.html", page_of(LINKS_PAGE, cases)}});
    const bool in_frame = where == Links::InAFrame;
    run.links_origin = in_frame ? frame_server.origin() : "vemlar://localhost";
    const std::string page = in_frame ? page_of(FRAMES_PAGE, cases, frame_server.origin() + "/frame.html")
                                      : page_of(LINKS_PAGE, cases);
    std::optional<UserInput> input;
    auto setup = [&](const AppHandle&) -> std::expected<void, std::string> {
        auto* view = WEBKIT_WEB_VIEW(test_support::find_widget(
            GTK_WIDGET(test_support::gtk_window_with_title("links")), WEBKIT_TYPE_WEB_VIEW));
        if (!view) return std::unexpected("no web view in the window");
        input.emplace(view);
        run.let_through.watch(view);
        return {};
    };
    run.outcome = run_links(page, tables, setup, [&](Invocation& call, Outcome& outcome) {
        if (call.command != "frame") return call.responder.reject("unexpected call");
        const json& m = call.args;
        call.responder.resolve(nullptr);
        if (m.contains("own")) {
            run.frame_calls.push_back(m);
        } else if (m.contains("done")) {
            outcome.page = m;
        } else {
            input->click(cases.at(m["at"].get<std::size_t>()), m["x"].get<double>(), m["y"].get<double>());
        }
    });
}

// What the frame's last listener saw of each click: the button and keys of
// the case, so the input was the one the table names.
json seen_for(const std::vector<Click>& cases) {
    json seen = json::array();
    for (const auto& c : cases) {
        json button = c.by_key ? json("key") : json(c.button);
        seen.push_back({{"button", button}, {"ctrl", c.ctrl}, {"shift", c.shift}, {"meta", c.meta}, {"alt", c.alt}});
    }
    return seen;
}

}  // namespace

TEST(LinkClicks, OnlyNewWindowClicksOnWebMailAndTelephoneLinksGoToTheOpener) {
    const auto cases = link_cases();
    Outcome outcome = click_in_top_frame(cases, test_support::shipped_tables());

    json expected_prevented = json::array();
    // The page's own cancel shows as well, handed over or not.
    for (const auto& c : cases) expected_prevented.push_back(handed_over(c) || c.page_handles);
    ASSERT_EQ(outcome.page.size(), expected_prevented.size());
    const json table = table_of(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(outcome.page[i], expected_prevented[i]) << table[i];
    EXPECT_EQ(cases.back().url, "");
    EXPECT_EQ(outcome.page.back(), false);  // a link without an address stays the page's
    EXPECT_EQ(outcome.opened, urls_where(cases, handed_over));
    EXPECT_GE(outcome.opened.size(), 20u);
    EXPECT_EQ(outcome.errors, json::array());
}

TEST(LinkClicks, InAFrameOfAnotherOriginTheSameClicksGoToTheOpenerAndTheFrameGetsNoPageCommand) {
    auto cases = link_cases();
    // Enter on a focused link is a primary click to the page.
    for (auto [ctrl, shift, alt, target, scheme] :
         {std::tuple{true, false, false, "", "https"}, std::tuple{false, false, false, "_blank", "mailto"},
          std::tuple{false, true, false, "", "tel"}, std::tuple{false, false, true, "_blank", "http"},
          std::tuple{false, false, false, "", "http"}})
        cases.push_back({0, ctrl, shift, false, alt, target, url_for(scheme, cases.size()), false, true});
    UserRun run;
    click_as_the_user(run, cases, test_support::shipped_tables(), Links::InAFrame);

    const json& page = run.outcome.page;
    ASSERT_TRUE(page.contains("done")) << page;
    // The frame really is of another origin, and its page API reaches nothing.
    EXPECT_EQ(page["probe"]["origin"], run.links_origin);
    EXPECT_EQ(page["probe"]["parent"], "SecurityError");
    EXPECT_EQ(page["frameDocument"], "hidden");
    EXPECT_EQ(page["probe"]["bridge"], "undefined");
    EXPECT_EQ(run.frame_calls, json::array());
    for (const auto& caller : run.outcome.callers) EXPECT_EQ(caller, "vemlar://localhost/links.html");

    const json seen = seen_for(cases);
    const json table = table_of(cases);
    ASSERT_EQ(page["seen"].size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(page["seen"][i], seen[i]) << table[i];

    EXPECT_EQ(run.outcome.opened, urls_where(cases, handed_over));
    EXPECT_GE(run.outcome.opened.size(), 20u);
    EXPECT_EQ(run.outcome.errors, json::array());
    // Every other link the page follows itself; no window is opened.
    EXPECT_EQ(run.let_through.navigations, urls_where(cases, followed_by_the_page));
    EXPECT_EQ(run.let_through.new_windows, std::vector<std::string>{});
}

TEST(LinkClicks, OutsideTheOpenersScopeALinkIsRefusedAndNothingOpensInTheTopFrameOrAFrame) {
    AccessTables tables = test_support::shipped_tables();
    tables.scopes_by_plugin["opener"] = ScopeLists{{json{{"url", "https://*"}}}, {}};
    const std::vector<Click> cases{
        {0, false, false, false, false, "_blank", "https://example.com/in", false},
        {0, true, false, false, false, "", "http://example.com/out", false},
        {0, false, true, false, false, "_blank", "mailto:out@example.com", false},
    };
    const json refusals{"Not allowed to open url http://example.com/out",
                        "Not allowed to open url mailto:out@example.com"};

    Outcome top = click_in_top_frame(cases, tables);
    EXPECT_EQ(top.opened, std::vector<std::string>{"https://example.com/in"});
    EXPECT_EQ(top.errors, refusals);

    UserRun frame;
    click_as_the_user(frame, cases, tables, Links::InAFrame);
    EXPECT_EQ(frame.outcome.opened, std::vector<std::string>{"https://example.com/in"});
    EXPECT_EQ(frame.outcome.errors, refusals);
    EXPECT_EQ(frame.let_through.navigations, std::vector<std::string>{});
}

TEST(LinkClicks, TheUsersOwnClicksInTheTopPageGoToTheOpenerOnce) {
    // The page script takes these clicks and cancels them: the web view's own
    // requests must not hand the same link over a second time.
    auto cases = link_cases();
    // The user's click on a file link into a new window stalls WebKit's input
    // in a page of the application's own (with or without the hand-over), so
    // file links stay with the script events of the first test here.
    std::erase_if(cases, [](const Click& c) { return c.url.starts_with("file:"); });
    UserRun run;
    click_as_the_user(run, cases, test_support::shipped_tables(), Links::InTheTopPage);
    ASSERT_TRUE(run.outcome.page.contains("done")) << run.outcome.page;
    EXPECT_EQ(run.outcome.page["seen"], seen_for(cases));
    EXPECT_EQ(run.outcome.opened, urls_where(cases, handed_over));
    EXPECT_EQ(run.outcome.errors, json::array());
    EXPECT_EQ(run.let_through.navigations, urls_where(cases, followed_by_the_page));
    EXPECT_EQ(run.let_through.new_windows, std::vector<std::string>{});
}
