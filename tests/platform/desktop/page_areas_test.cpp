// The core areas' page commands through the headless backend: what they
// answer and what they ask of the window system.
#include <gtest/gtest.h>

#include "desktop/areas/areas.hpp"
#include "desktop/headless.hpp"
#include "desktop/page_scripts.hpp"
#include "platform/desktop/png_fixtures.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "platform/desktop/grant_all.hpp"

using namespace vemlar::desktop;
using nlohmann::json;
using Request = HeadlessApp::Request;

using vemlar::test_support::grant_all;

namespace {

// Gives each test a fresh headless application with two windows, main and other, whose titles and
// visibility differ. A getter that ignores its label argument therefore gives a wrong answer for
// other. Commands are sent as the page in main, and what they ask of the window system is read
// back from app->requests().
struct Areas : ::testing::Test {
    // The configuration keeps a pointer to these tables, so they are declared before app: members
    // are destroyed in reverse order, and the tables outlive the fixture's hold on the
    // application.
    AccessTables tables = grant_all();
    std::shared_ptr<HeadlessApp> app;

    void SetUp() override {
        AppConfig config;
        config.identifier = "com.example.areas";
        config.info = {"Vemlar", "0.8.1", "nsis"};
        config.access = &tables;
        app = HeadlessApp::build(Builder(), config);
        for (auto label : {"main", "other"}) {
            WindowSpec spec;
            spec.label = label;
            spec.content = AppPage{"index.html"};
            spec.title = std::string("title of ") + label;
            spec.inner_size = {1440, 900};
            spec.visible = std::string_view(label) == "main";
            ASSERT_TRUE(app->create_window(spec));
        }
    }
    void TearDown() override { app->shutdown(); }

    // Invokes the command as main from the application's own origin and blocks until it settles.
    // Tests that expect a refusal use this directly, since the settlement then carries the error
    // text in value.
    Settlement call(std::string_view area, std::string_view name, json args = json::object()) {
        return app->invoke("main", "vemlar://localhost/index.html", page_command_key(area, name), std::move(args))
            .get();
    }
    // A refused command is recorded as a failure but does not stop the test. The error text is
    // returned like an answer, so the caller's own comparison normally fails as well.
    json ok(std::string_view area, std::string_view name, json args = json::object()) {
        auto s = call(area, name, std::move(args));
        EXPECT_TRUE(s.ok) << area << "|" << name << ": " << s.value;
        return s.value;
    }
};

}  // namespace

TEST_F(Areas, AppTellsWhoTheApplicationIs) {
    EXPECT_EQ(ok("app", "name"), "Vemlar");
    EXPECT_EQ(ok("app", "version"), "0.8.1");
    EXPECT_EQ(ok("app", "identifier"), "com.example.areas");
    EXPECT_EQ(ok("app", "bundle_type"), "nsis");
    EXPECT_TRUE(ok("app", "vemlar_desktop_version").is_string());
    EXPECT_EQ(ok("app", "register_listener", {{"event", "x"}, {"handler", 1}}), nullptr);
    EXPECT_EQ(ok("app", "remove_listener", {{"event", "x"}, {"handler", 1}}), nullptr);
}

TEST_F(Areas, EventsGoToEveryPageOrToOneWindow) {
    // The answer is the handler number that was passed in, and the same number serves as eventId
    // for unlisten below.
    EXPECT_EQ(ok("event", "listen", {{"event", "a://b"}, {"handler", 4}}), 4);
    EXPECT_EQ(ok("event", "emit", {{"event", "a://b"}, {"payload", {{"n", 1}}}}), nullptr);
    EXPECT_EQ(app->events(), (std::vector<std::pair<std::string, json>>{{"a://b", {{"n", 1}}}}));
    EXPECT_EQ(ok("event", "emit_to", {{"target", {{"kind", "Window"}, {"label", "other"}}}, {"event", "c"}}), nullptr);
    // A target may be an object with kind and label or a bare string. A label that no window has
    // is no error: the command still answers null, and no eval is recorded for it.
    EXPECT_EQ(ok("event", "emit_to", {{"target", "gone"}, {"event", "c"}}), nullptr);
    std::vector<Request> evals;
    for (auto& r : app->requests())
        if (r.kind == "eval") evals.push_back(r);
    // Exactly one script was run, in other. The earlier emit shows up in events() and not as an
    // eval, and the payload left out of emit_to is delivered as null.
    EXPECT_EQ(evals, (std::vector<Request>{{"other", "eval", event_delivery_script("c", nullptr)}}));
    EXPECT_EQ(ok("event", "unlisten", {{"event", "a://b"}, {"eventId", 4}}), nullptr);
}

TEST_F(Areas, WindowGettersReadTheWindowAndChangesAreRecorded) {
    EXPECT_EQ(ok("window", "title"), "title of main");
    EXPECT_EQ(ok("window", "title", {{"label", "other"}}), "title of other");
    EXPECT_EQ(ok("window", "inner_size"), (json{{"width", 1440}, {"height", 900}}));
    EXPECT_EQ(ok("window", "is_visible"), true);
    EXPECT_EQ(ok("window", "is_visible", {{"label", "other"}}), false);
    EXPECT_EQ(ok("window", "get_all_windows"), (json{"main", "other"}));
    EXPECT_EQ(ok("window", "available_monitors").size(), 1u);
    // The headless backend has one monitor of 1920x1080, so x = 5000 lies outside it and gives
    // null, while the point 10,10 below finds it.
    EXPECT_EQ(ok("window", "monitor_from_point", {{"x", 5000}, {"y", 0}}), nullptr);
    EXPECT_EQ(ok("window", "monitor_from_point", {{"x", 10}, {"y", 10}})["size"],
              (json{{"width", 1920}, {"height", 1080}}));
    EXPECT_EQ(ok("window", "is_maximized"), false);
    // The toggle itself answers null; its effect is visible through the getter, which goes from
    // false to true.
    EXPECT_EQ(ok("window", "internal_toggle_maximize"), nullptr);
    EXPECT_EQ(ok("window", "is_maximized"), true);
    EXPECT_EQ(ok("window", "set_cursor_icon", {{"value", "pointer"}}), nullptr);
    auto missing = call("window", "title", {{"label", "nobody"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "window `nobody` not found");
    // The text "1" is not converted to a number. The error names the argument, the full command
    // key and the JSON type that was found.
    auto mistyped = call("window", "monitor_from_point", {{"x", "1"}, {"y", 0}});
    EXPECT_EQ(mistyped.value,
              "invalid args `x` for command `plugin:window|monitor_from_point`: invalid type: string, expected a number");
    auto requests = app->requests();
    // No label was passed to set_cursor_icon, so the request is recorded for the calling window,
    // main.
    EXPECT_NE(std::find(requests.begin(), requests.end(), Request{"main", "cursor", "pointer"}), requests.end());
}

TEST_F(Areas, PathsFollowPosixRules) {
    struct Case {
        std::string_view name;
        json args, expected;
    };
    // Normalizing drops empty and "." segments and lets ".." cancel the segment before it, but
    // keeps a trailing slash: /a//b/./c/../d/ becomes /a/b/d/. A leading ".." stays in a relative
    // path and vanishes at the root. Join skips empty parts, and resolve starts over at an
    // absolute part, so /z discards /x/y. A leading dot, as in .profile, starts no extension.
    for (const auto& c : std::vector<Case>{
             {"basename", {{"path", "/a/b/c.txt"}}, "c.txt"},
             {"basename", {{"path", "/a/b/"}}, "b"},
             {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
             {"dirname", {{"path", "c.txt"}}, "."},
             {"dirname", {{"path", "/c"}}, "/"},
             {"extname", {{"path", "/a/b.tar.gz"}}, "gz"},
             {"extname", {{"path", "/a/.profile"}}, ""},
             {"is_absolute", {{"path", "/x"}}, true},
             {"is_absolute", {{"path", "x/y"}}, false},
             {"normalize", {{"path", "/a//b/./c/../d/"}}, "/a/b/d/"},
             {"normalize", {{"path", "../x/.."}}, ".."},
             {"normalize", {{"path", "/../x"}}, "/x"},
             {"join", {{"paths", {"a", "", "b/../c", "d"}}}, "a/c/d"},
             {"resolve", {{"paths", {"/x", "y", "/z", "w/"}}}, "/z/w"},
         })
        EXPECT_EQ(ok("path", c.name, c.args), c.expected) << c.name << " " << c.args;
}

TEST_F(Areas, BaseDirectoriesAreTheXdgFolders) {
    // SetUp has already built the application at this point, so the test also relies on the
    // folders being looked up when the command runs, not when the application is built.
    vemlar::test_support::ScopedVariable data("XDG_DATA_HOME", "/data/home");
    vemlar::test_support::ScopedVariable config("XDG_CONFIG_HOME", "/config/home");
    EXPECT_EQ(ok("path", "resolve_directory", {{"directory", "appData"}}), "/data/home/com.example.areas");
    // The identifier is appended to the XDG folder first, then the path, and the result is
    // normalized: a/../b.json ends up as b.json.
    EXPECT_EQ(ok("path", "resolve_directory", {{"directory", "appConfig"}, {"path", "a/../b.json"}}),
              "/config/home/com.example.areas/b.json");
    auto unknown = call("path", "resolve_directory", {{"directory", "nowhere"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "unknown base directory `nowhere`");
}

TEST_F(Areas, WebviewsAreTheWindowsOwnViews) {
    EXPECT_EQ(ok("webview", "get_all_webviews"),
              (json{{{"label", "main"}, {"windowLabel", "main"}}, {{"label", "other"}, {"windowLabel", "other"}}}));
    // The view fills its window: its size equals the inner size given in SetUp, and its position
    // is 0,0.
    EXPECT_EQ(ok("webview", "webview_size", {{"label", "other"}}), (json{{"width", 1440}, {"height", 900}}));
    EXPECT_EQ(ok("webview", "webview_position"), (json{{"x", 0}, {"y", 0}}));
    EXPECT_EQ(ok("webview", "internal_toggle_devtools"), nullptr);
    EXPECT_EQ(call("webview", "internal_toggle_devtools", {{"label", "nobody"}}).value, "window `nobody` not found");
    auto requests = app->requests();
    // Two toggles were sent, but the one for nobody was refused before it reached the window
    // system, so a single request remains.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), Request{"main", "devtools", ""}), 1);
}

// A page opens a window of its own: built like any other, holding no grant of its own.
TEST_F(Areas, APageOpensAWindowThatHoldsNoGrant) {
    // A null url means that the option is left out of the call, which must open index.html.
    struct Case {
        json url;
        WindowContent content;
    };
    int n = 0;
    // A URL on the application's own origin and a path with a leading slash both come down to a
    // page path, with the query kept: /a/b.html?x=1 becomes a/b.html?x=1. The scheme of an outside
    // URL is recognized in either case, and its spelling is kept.
    for (const auto& c : std::vector<Case>{{nullptr, AppPage{"index.html"}},
                                           {"settings.html", AppPage{"settings.html"}},
                                           {"/a/b.html?x=1", AppPage{"a/b.html?x=1"}},
                                           {"vemlar://localhost/p.html", AppPage{"p.html"}},
                                           {"https://example.com/x", ExternalUrl{"https://example.com/x"}},
                                           {"HTTP://example.com/", ExternalUrl{"HTTP://example.com/"}}}) {
        // Labels must be unique among the windows, so each case gets its own, page-1 to page-6.
        // The access check further down uses page-2, the settings.html window.
        std::string label = fmt::format("page-{}", ++n);
        json options{{"label", label}, {"title", "Settings"}, {"width", 320}, {"height", 240}, {"visible", false}};
        if (!c.url.is_null()) options["url"] = c.url;
        EXPECT_EQ(ok("webview", "create_webview_window", {{"options", options}}),
                  (json{{"label", label}, {"windowLabel", label}}));
        auto built = app->built_windows().back();
        EXPECT_EQ(built.label, label);
        // Turns the content into text that starts with its kind, so a page and an outside URL with
        // the same string still compare as different.
        auto text = [](const WindowContent& content) {
            if (auto* page = std::get_if<AppPage>(&content)) return "page " + page->path;
            return "url " + std::get<ExternalUrl>(content).url;
        };
        EXPECT_EQ(text(built.content), text(c.content)) << c.url;
        EXPECT_EQ(built.title, "Settings");
        EXPECT_EQ(built.inner_size, (LogicalSize{320, 240}));
        EXPECT_FALSE(built.visible);
        EXPECT_FALSE(built.initialization_script);
    }
    auto labels = app->window_labels();
    // Two windows come from SetUp and n = 6 from the loop, which makes eight. The list is kept to
    // show later that refused calls add nothing.
    EXPECT_EQ(labels.size(), 2u + n);
    // The access check refuses the new window's page whatever its origin.
    auto refused = app->invoke("page-2", "vemlar://localhost/settings.html", "plugin:window|title", json::object()).get();
    EXPECT_FALSE(refused.ok);
    // The same command succeeds for main on the same origin, so the refusal turns on which window
    // is calling.
    EXPECT_EQ(refused.value, "Command plugin:window|title not allowed by ACL");

    // The placeholders take the argument's name and the reason. Because the pattern is a variable
    // and not a literal checked at compile time, fmt needs it wrapped in fmt::runtime.
    const std::string key = "invalid args `{}` for command `plugin:webview|create_webview_window`: {}";
    struct Refusal {
        json options;
        std::string error;
    };
    // The two size cases fail at different points: "wide" has the wrong type, while -5 is a number
    // and fails on its range. The label main is well formed and fails because SetUp already made
    // that window.
    for (const auto& r : std::vector<Refusal>{
             {{{"title", "x"}}, fmt::format(fmt::runtime(key), "options.label", "missing required key label")},
             {{{"label", "a b"}},
              fmt::format(fmt::runtime(key), "options.label", "`a b`: a label is made of letters, digits and `-`, `/`, `:`, `_`")},
             {{{"label", "main"}}, "a window with label `main` already exists"},
             {{{"label", "f"}, {"url", "file:///etc/passwd"}},
              fmt::format(fmt::runtime(key), "url", "`file:///etc/passwd`: only http, https and the application's own pages may be opened")},
             {{{"label", "j"}, {"url", "javascript:alert(1)"}},
              fmt::format(fmt::runtime(key), "url", "`javascript:alert(1)`: only http, https and the application's own pages may be opened")},
             {{{"label", "w"}, {"width", "wide"}},
              fmt::format(fmt::runtime(key), "options.width", "invalid type: string, expected a number")},
             {{{"label", "w"}, {"height", -5}}, fmt::format(fmt::runtime(key), "options.height", "-5 is not a window size")},
         }) {
        auto s = call("webview", "create_webview_window", {{"options", r.options}});
        EXPECT_FALSE(s.ok) << r.options;
        EXPECT_EQ(s.value, r.error) << r.options;
    }
    // A refusal must leave no window behind, so the list, order included, equals the one taken
    // before the loop.
    EXPECT_EQ(app->window_labels(), labels);
}

TEST_F(Areas, ImagesDecodeToStraightRgba) {
    using namespace vemlar::test_support;
    struct Case {
        std::string_view name;
        json args;
        json size;
        std::vector<std::uint8_t> rgba;
    };
    auto dir = make_temp_dir("vemlar-image-");
    write_file(dir / "pic.png", std::string(PNG_3X2_RGBA.begin(), PNG_3X2_RGBA.end()));
    // An image without alpha gains 255 as its fourth byte, so the RGB pixel 9, 8, 7 reads back as
    // 9, 8, 7, 255. The raw case passes 1 x 2 x 4 = 8 bytes with low alpha values; they come back
    // unchanged, which they would not if colours were multiplied by alpha.
    for (const auto& c : std::vector<Case>{
             {"from_bytes", {{"bytes", PNG_3X2_RGBA}}, {{"width", 3}, {"height", 2}}, PNG_3X2_PIXELS},
             {"from_bytes", {{"bytes", PNG_1X1_RGB}}, {{"width", 1}, {"height", 1}}, {9, 8, 7, 255}},
             {"from_path", {{"path", (dir / "pic.png").string()}}, {{"width", 3}, {"height", 2}}, PNG_3X2_PIXELS},
             {"new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 1}, {"height", 2}}, {{"width", 1}, {"height", 2}},
              {1, 2, 3, 4, 5, 6, 7, 8}},
         }) {
        auto rid = ok("image", c.name, c.args);
        // The later lines use rid as a number, and get<int>() throws on an error text, so the test
        // stops here if the image was not made.
        ASSERT_TRUE(rid.is_number_unsigned()) << c.name;
        EXPECT_EQ(ok("image", "size", {{"rid", rid}}), c.size) << c.name;
        EXPECT_EQ(ok("image", "rgba", {{"rid", rid}}), json(c.rgba)) << c.name;
        EXPECT_EQ(ok("resources", "close", {{"rid", rid}}), nullptr);
        // Closing ends the id for the image commands and for close itself: a second close is an
        // error, not a silent success.
        EXPECT_EQ(call("image", "size", {{"rid", rid}}).value, fmt::format("resource id {} is invalid", rid.get<int>()));
        EXPECT_EQ(call("resources", "close", {{"rid", rid}}).value, fmt::format("resource id {} is invalid", rid.get<int>()));
    }
    remove_tree(dir);
}

TEST_F(Areas, ImagesFromThePageAreBoundedAndBadOnesNamed) {
    using namespace vemlar::test_support;
    // A PNG starts with 8 bytes of signature and 25 of header chunk, 33 together. Forty bytes
    // therefore keep the dimensions readable and break off inside the next chunk, so the refusal
    // cannot come from the header.
    std::vector<std::uint8_t> truncated(PNG_3X2_RGBA.begin(), PNG_3X2_RGBA.begin() + 40);
    struct Case {
        std::string_view name;
        json args;
        std::string error;  // the whole text, or its start when it ends with "…"
    };
    // Both limits matter: at 16384 pixels wide, 1024 rows already reach 16777216. The 100000x1
    // image is far below the total and fails on its side alone, and that is reported before its
    // missing bytes. For 0x1, the empty array matches 0 x 1 x 4 = 0 bytes, so a length check alone
    // would let it through; the size needs a check of its own.
    for (const auto& c : std::vector<Case>{
             {"from_bytes", {{"bytes", PNG_HUGE_HEADER}},
              "image too large: 20000x20000 pixels (at most 16384 per side and 16777216 in all)"},
             {"from_bytes", {{"bytes", json::array()}}, "invalid image: no bytes"},
             {"from_bytes", {{"bytes", {1, 2, 3, 4}}}, "invalid image: …"},
             {"from_bytes", {{"bytes", truncated}}, "invalid image: …"},
             {"from_bytes", {{"bytes", {1, 256}}},
              "invalid args `bytes` for command `plugin:image|from_bytes`: invalid value: expected an array of bytes (0 to 255)"},
             {"from_bytes", {{"bytes", "abc"}},
              "invalid args `bytes` for command `plugin:image|from_bytes`: invalid type: string, expected an array of bytes"},
             {"from_path", {{"path", "/nonexistent/x.png"}}, "failed to read image `/nonexistent/x.png`: …"},
             {"new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
              "invalid image: 3 bytes of RGBA for 1x1 pixels (expected 4)"},
             {"new", {{"rgba", json::array()}, {"width", 0}, {"height", 1}}, "invalid image size 0x1"},
             {"new", {{"rgba", json::array()}, {"width", 100000}, {"height", 1}},
              "image too large: 100000x1 pixels (at most 16384 per side and 16777216 in all)"},
             {"rgba", {{"rid", 4242}}, "resource id 4242 is invalid"},
         }) {
        auto s = call("image", c.name, c.args);
        EXPECT_FALSE(s.ok) << c.name << " " << c.args;
        ASSERT_TRUE(s.value.is_string());
        auto text = s.value.get<std::string>();
        if (c.error.ends_with("…")) {
            // The ellipsis takes several bytes in UTF-8, so its length is measured rather than
            // taken as one character.
            auto start = c.error.substr(0, c.error.size() - std::string_view("…").size());
            // The text must also be longer than the fixed start, so an error that gives no reason
            // after the colon fails here.
            EXPECT_TRUE(text.starts_with(start) && text.size() > start.size()) << text;
        } else {
            EXPECT_EQ(text, c.error);
        }
    }
}

TEST_F(Areas, TrayIconsAreResourcesTheBackendFollows) {
    auto image = ok("image", "new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
    auto made = ok("tray", "new", {{"options", {{"id", "status"}, {"icon", image}, {"tooltip", "Vemlar"}}}});
    // The answer is a pair of resource id and tray id. Its shape is checked first because both
    // elements are read by index below.
    ASSERT_TRUE(made.is_array() && made.size() == 2) << made;
    auto rid = made[0];
    EXPECT_EQ(made[1], "status");
    EXPECT_EQ(ok("tray", "get_by_id", {{"id", "status"}}), rid);
    EXPECT_EQ(ok("tray", "get_by_id", {{"id", "other"}}), nullptr);
    EXPECT_EQ(call("tray", "new", {{"options", {{"id", "status"}}}}).value, "a tray icon with id `status` already exists");
    // Images and tray icons draw their ids from one table. An id that exists but belongs to
    // another kind gets this error, not the one for an invalid id.
    EXPECT_EQ(call("image", "size", {{"rid", rid}}).value, fmt::format("resource {} is not an image", rid.get<int>()));

    // Finds the latest state sent for the status icon by popping a copy of the request list from
    // the back. Each tray request carries the whole state as JSON, not just the changed field.
    // Null comes back if nothing was sent.
    auto shown = [&] {
        for (auto requests = app->requests(); !requests.empty(); requests.pop_back())
            if (requests.back().kind == "tray" && requests.back().label == "status") return json::parse(requests.back().detail);
        return json();
    };
    // The backend records an icon as its width and height and a menu as a yes or no. Fields that
    // the options left out show their defaults, such as visible being true.
    json state{{"icon", {1, 1}}, {"menu", false}, {"tooltip", "Vemlar"}, {"title", nullptr}, {"visible", true},
               {"iconAsTemplate", false}, {"showMenuOnLeftClick", true}, {"tempDirPath", nullptr}};
    EXPECT_EQ(shown(), state);
    struct Change {
        std::string_view command;
        json args;
        std::string_view field;
        json value;
    };
    // The cases run in order on one icon, and each builds on the state left by the one before. An
    // icon may be given as encoded PNG bytes, as raw pixels with a size (8 bytes for 2x1), or as
    // null, which takes it away.
    for (const auto& c : std::vector<Change>{
             {"set_title", {{"title", "3 running"}}, "title", "3 running"},
             {"set_tooltip", {{"tooltip", nullptr}}, "tooltip", nullptr},
             {"set_visible", {{"visible", false}}, "visible", false},
             {"set_icon", {{"icon", vemlar::test_support::PNG_3X2_RGBA}}, "icon", {3, 2}},
             {"set_icon", {{"icon", {{"rgba", {0, 0, 0, 0, 0, 0, 0, 0}}, {"width", 2}, {"height", 1}}}}, "icon", {2, 1}},
             {"set_icon", {{"icon", nullptr}}, "icon", nullptr},
             {"set_menu", {{"menu", json::array({image, "Menu"})}}, "menu", true},
             {"set_menu", {{"menu", nullptr}}, "menu", false},
             {"set_icon_as_template", {{"asTemplate", true}}, "iconAsTemplate", true},
             {"set_show_menu_on_left_click", {{"onLeft", false}}, "showMenuOnLeftClick", false},
             {"set_temp_dir_path", {{"path", "/var/tmp/icons"}}, "tempDirPath", "/var/tmp/icons"},
         }) {
        auto args = c.args;
        args["rid"] = rid;
        EXPECT_EQ(ok("tray", c.command, args), nullptr) << c.command;
        // One field is updated in the expected state and then the whole state is compared, so a
        // command that resets some other field is caught too.
        state[c.field] = c.value;
        EXPECT_EQ(shown(), state) << c.command;
    }
    // A refused change leaves the icon as it was.
    struct Refusal {
        std::string_view command;
        json args;
        std::string error;
    };
    // The form of the icon value decides how it is read: the array 9, 9, 9 is taken as encoded
    // image bytes and fails to decode, while the bare number 4242 is looked up as a resource id.
    for (const auto& r : std::vector<Refusal>{
             {"set_visible", {{"visible", "yes"}},
              "invalid args `visible` for command `plugin:tray|set_visible`: invalid type: string, expected a boolean"},
             {"set_icon", {{"icon", {9, 9, 9}}}, "invalid image: …"},
             {"set_icon", {{"icon", 4242}}, "resource id 4242 is invalid"},
             {"set_temp_dir_path", {{"path", "relative/dir"}},
              "invalid args `path` for command `plugin:tray|set_temp_dir_path`: expected an absolute path"},
         }) {
        auto args = r.args;
        args["rid"] = rid;
        auto s = call("tray", r.command, args);
        EXPECT_FALSE(s.ok) << r.command;
        if (r.error.ends_with("…")) EXPECT_TRUE(s.value.get<std::string>().starts_with("invalid image: ")) << s.value;
        else EXPECT_EQ(s.value, r.error);
        EXPECT_EQ(shown(), state) << r.command;
    }
    EXPECT_EQ(call("tray", "set_title", {{"rid", image}, {"title", "x"}}).value,
              fmt::format("resource {} is not a tray icon", image.get<int>()));

    // Closed as a resource or removed by id, the icon leaves the tray and its id is free again.
    auto removed = [&](std::string_view id) {
        auto requests = app->requests();
        return std::count(requests.begin(), requests.end(), Request{std::string(id), "tray-remove", ""});
    };
    EXPECT_EQ(ok("resources", "close", {{"rid", rid}}), nullptr);
    EXPECT_EQ(removed("status"), 1);
    EXPECT_EQ(ok("tray", "get_by_id", {{"id", "status"}}), nullptr);
    EXPECT_EQ(call("tray", "remove_by_id", {{"id", "status"}}).value, "no tray icon with id `status`");
    // The id was refused as a duplicate earlier; this succeeds because closing the resource
    // released it. The options also show that an icon image is not required.
    auto again = ok("tray", "new", {{"options", {{"id", "status"}}}});
    EXPECT_EQ(ok("tray", "remove_by_id", {{"id", "status"}}), nullptr);
    EXPECT_EQ(removed("status"), 2);
    // Removal by id closes the resource as well, so the number the page still holds has become
    // invalid.
    EXPECT_EQ(call("tray", "set_title", {{"rid", again[0]}, {"title", "x"}}).value,
              fmt::format("resource id {} is invalid", again[0].get<int>()));
    // Without an id the application names it.
    EXPECT_EQ(ok("tray", "new")[1], "tray-1");
}
