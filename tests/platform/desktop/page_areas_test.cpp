// The core areas' page commands through the headless backend: what they
// answer and what they ask of the window system.
#include <gtest/gtest.h>

#include "desktop/areas/areas.hpp"
#include "desktop/headless.hpp"
#include "desktop/page_scripts.hpp"
#include "support/scoped_env.hpp"

using namespace vemlar::desktop;
using nlohmann::json;
using Request = HeadlessApp::Request;

namespace {

// Every framework command granted to the window "main" on the application's own pages.
AccessTables grant_all() {
    AccessTables tables;
    for (const auto& [key, command] : framework_page_commands())
        tables.granted[key].push_back({std::nullopt, {"main"}, {}, LocalOrigin{}});
    return tables;
}

struct Areas : ::testing::Test {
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

    Settlement call(std::string_view area, std::string_view name, json args = json::object()) {
        return app->invoke("main", "vemlar://localhost/index.html", page_command_key(area, name), std::move(args))
            .get();
    }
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
    EXPECT_EQ(ok("event", "listen", {{"event", "a://b"}, {"handler", 4}}), 4);
    EXPECT_EQ(ok("event", "emit", {{"event", "a://b"}, {"payload", {{"n", 1}}}}), nullptr);
    EXPECT_EQ(app->events(), (std::vector<std::pair<std::string, json>>{{"a://b", {{"n", 1}}}}));
    EXPECT_EQ(ok("event", "emit_to", {{"target", {{"kind", "Window"}, {"label", "other"}}}, {"event", "c"}}), nullptr);
    EXPECT_EQ(ok("event", "emit_to", {{"target", "gone"}, {"event", "c"}}), nullptr);
    std::vector<Request> evals;
    for (auto& r : app->requests())
        if (r.kind == "eval") evals.push_back(r);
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
    EXPECT_EQ(ok("window", "monitor_from_point", {{"x", 5000}, {"y", 0}}), nullptr);
    EXPECT_EQ(ok("window", "monitor_from_point", {{"x", 10}, {"y", 10}})["size"],
              (json{{"width", 1920}, {"height", 1080}}));
    EXPECT_EQ(ok("window", "is_maximized"), false);
    EXPECT_EQ(ok("window", "internal_toggle_maximize"), nullptr);
    EXPECT_EQ(ok("window", "is_maximized"), true);
    EXPECT_EQ(ok("window", "set_cursor_icon", {{"value", "pointer"}}), nullptr);
    auto missing = call("window", "title", {{"label", "nobody"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "window `nobody` not found");
    auto mistyped = call("window", "monitor_from_point", {{"x", "1"}, {"y", 0}});
    EXPECT_EQ(mistyped.value,
              "invalid args `x` for command `plugin:window|monitor_from_point`: invalid type: string, expected a number");
    auto requests = app->requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), Request{"main", "cursor", "pointer"}), requests.end());
}

TEST_F(Areas, PathsFollowPosixRules) {
    struct Case {
        std::string_view name;
        json args, expected;
    };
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
    vemlar::test_support::ScopedVariable data("XDG_DATA_HOME", "/data/home");
    vemlar::test_support::ScopedVariable config("XDG_CONFIG_HOME", "/config/home");
    EXPECT_EQ(ok("path", "resolve_directory", {{"directory", "appData"}}), "/data/home/com.example.areas");
    EXPECT_EQ(ok("path", "resolve_directory", {{"directory", "appConfig"}, {"path", "a/../b.json"}}),
              "/config/home/com.example.areas/b.json");
    auto unknown = call("path", "resolve_directory", {{"directory", "nowhere"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "unknown base directory `nowhere`");
}
