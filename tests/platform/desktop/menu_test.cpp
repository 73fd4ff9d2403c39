// The menu area's page commands through the headless backend: the menus a
// page builds, what they ask of the window system, and where a chosen entry goes.
#include <gtest/gtest.h>

#include "desktop/areas/areas.hpp"
#include "desktop/headless.hpp"
#include "desktop/menu.hpp"
#include "desktop/page_scripts.hpp"
#include "platform/desktop/grant_all.hpp"

using namespace vemlar::desktop;
using nlohmann::json;
using Request = HeadlessApp::Request;

using vemlar::test_support::grant_all;

namespace {

// This shape works both as the arguments of the `new` command and as an inline entry in another
// item's `items`, so whole trees can be nested. The `handler` key is left out entirely when there
// is none, because a number there is what makes a choice go back to the page.
json item(std::string_view kind, json options, std::optional<std::uint32_t> handler = std::nullopt) {
    json spec{{"kind", kind}, {"options", std::move(options)}};
    if (handler) spec["handler"] = *handler;
    return spec;
}

// Tests reach the menu commands through a ladder of helpers: call() sends a command and returns
// its settlement, ok() also expects success and unwraps the value, and rid() and ids() build on
// ok() for creating and listing. What the commands ask of the window system is read back from the
// backend's request log through of_kind().
struct Menus : ::testing::Test {
    // The configuration keeps a pointer to these tables, so they must outlive the application.
    // Members are destroyed in reverse order, which is why this one is declared before `app`.
    AccessTables tables = grant_all();
    std::shared_ptr<HeadlessApp> app;
    std::vector<std::string> heard;  // by the application's menu-event listener

    // The listener has to be registered before the builder is moved into build(). It captures the
    // fixture, which outlives the application it is given to.
    void SetUp() override {
        AppConfig config;
        config.identifier = "com.example.menus";
        // The first value is the name that the expected text of the About entry ends with, so
        // changing it here means changing that expectation too.
        config.info = {"Vemlar", "0.8.1", "nsis"};
        config.access = &tables;
        Builder builder;
        builder.on_menu_event([this](const AppHandle&, std::string_view id) { heard.emplace_back(id); });
        app = HeadlessApp::build(std::move(builder), config);
        // "main" is the window that call() speaks for; "other" gives tests a second target. A
        // failed assertion here makes the test framework skip the test body.
        for (auto label : {"main", "other"}) ASSERT_TRUE(open(label));
    }
    void TearDown() override { app->shutdown(); }

    // The error is returned rather than asserted, so that a test can open a further window midway
    // and decide for itself what a failure means.
    std::expected<void, std::string> open(std::string label) {
        WindowSpec spec;
        spec.label = std::move(label);
        spec.content = AppPage{"index.html"};
        return app->create_window(spec);
    }
    // Each command is sent as if by the page in "main", so a command without a label acts on that
    // window and handlers belong to that page. get() blocks until the command is settled, and a
    // refusal comes back as a value with `ok` false.
    Settlement call(std::string_view name, json args = json::object()) {
        return app->invoke("main", "vemlar://localhost/index.html", page_command_key("menu", name), std::move(args))
            .get();
    }
    // EXPECT is used because ASSERT needs a function that returns void. After a failure the error
    // value is still returned, so the caller goes on and may fail again. The arguments are copied
    // into the call so that they can still be printed.
    json ok(std::string_view name, json args = json::object()) {
        auto s = call(name, args);
        EXPECT_TRUE(s.ok) << name << " " << args << ": " << s.value;
        return s.value;
    }
    std::uint32_t rid(std::string_view kind, json options, std::optional<std::uint32_t> handler = std::nullopt) {
        return ok("new", item(kind, std::move(options), handler))["rid"].get<std::uint32_t>();
    }
    // The ids come back in menu order with duplicates kept, which the tests need when one entry
    // stands in a menu twice.
    std::vector<std::string> ids(std::uint32_t menu) {
        std::vector<std::string> out;
        for (auto& d : ok("items", {{"rid", menu}})) out.push_back(d["id"]);
        return out;
    }
    // Filtering by kind keeps the log's order while leaving out unrelated requests, so tests can
    // compare exact lists and counts.
    std::vector<Request> of_kind(std::string_view kind) {
        std::vector<Request> out;
        for (auto& r : app->requests())
            if (r.kind == kind) out.push_back(r);
        return out;
    }
};

// The Edit menu a page builds for the edit-menu relay, in one call.
json edit_menu() {
    // Just Undo and Wrap carry handlers, 7 and 8. Redo has none, so a choice of it should reach
    // the application's listener but not the page; the test on choosing entries depends on that
    // difference.
    return item(
        "Menu",
        {{"id", "bar"},
         {"items",
          {item("Submenu", {{"id", "edit"},
                            {"text", "&Edit"},
                            {"items",
                             {item("MenuItem", {{"id", "undo"}, {"text", "Undo"}, {"accelerator", "CmdOrCtrl+Z"}}, 7),
                              item("MenuItem", {{"id", "redo"}, {"text", "Redo"}}),
                              item("PredefinedMenuItem", {{"id", "line"}, {"item", "Separator"}}),
                              item("CheckMenuItem", {{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}}, 8),
                              item("IconMenuItem", {{"id", "pic"}, {"text", "Picture"}, {"icon", "edit-find"}}),
                              item("PredefinedMenuItem", {{"id", "copy"}, {"item", "Copy"}})}}})}}});
}

// A null menu gives a null node, so a lookup can be passed straight on without a separate check of
// the menu.
std::shared_ptr<MenuNode> node(const std::shared_ptr<MenuNode>& menu, std::string_view id) {
    return menu ? menu->find(id) : nullptr;
}

}  // namespace

TEST_F(Menus, APageBuildsAMenuTreeInOneCallAndReadsItBack) {
    auto bar = ok("new", edit_menu());
    EXPECT_EQ(bar["id"], "bar");
    EXPECT_EQ(bar["kind"], "Menu");
    // Every description carries a resource id, so the page can go on to an entry it created inline
    // and never addressed before. The next lookup steps into the submenu that way.
    auto entries = ok("items", {{"rid", bar["rid"]}});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["kind"], "Submenu");
    std::vector<std::pair<std::string, std::string>> kinds;
    for (auto& d : ok("items", {{"rid", entries[0]["rid"]}})) kinds.emplace_back(d["id"], d["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::pair<std::string, std::string>>{{"undo", "MenuItem"},
                                                                        {"redo", "MenuItem"},
                                                                        {"line", "PredefinedMenuItem"},
                                                                        {"wrap", "CheckMenuItem"},
                                                                        {"pic", "IconMenuItem"},
                                                                        {"copy", "PredefinedMenuItem"}}));
    // get looks below the direct entries too, and answers null for an unknown id.
    auto undo = ok("get", {{"rid", bar["rid"]}, {"id", "undo"}});
    EXPECT_EQ(undo["kind"], "MenuItem");
    EXPECT_EQ(ok("text", {{"rid", undo["rid"]}}), "Undo");
    EXPECT_EQ(ok("get", {{"rid", bar["rid"]}, {"id", "nothing"}}), nullptr);
    // The spec gave this entry no text, so "Copy" is the default that belongs to the predefined
    // kind.
    auto copy = ok("get", {{"rid", bar["rid"]}, {"id", "copy"}});
    EXPECT_EQ(ok("text", {{"rid", copy["rid"]}}), "Copy");
    auto about = ok("new", item("PredefinedMenuItem", {{"item", "About"}}));
    EXPECT_EQ(ok("text", {{"rid", about["rid"]}}), "About Vemlar");
    EXPECT_TRUE(about["id"].get<std::string>().size() > 0) << "every entry has an id, given or made";
    // Two entries made from identical options still get different ids, so a generated id cannot
    // simply be derived from the kind or the text.
    EXPECT_NE(about["id"], ok("new", item("PredefinedMenuItem", {{"item", "About"}}))["id"]);
}

// The steps share one menu and run in order, so each `after` list builds on the one before it.
// Adding or moving a step means working out the later lists again.
TEST_F(Menus, EntriesGoWhereTheyArePutAndLeaveWhenRemoved) {
    auto menu = rid("Menu", json::object());
    auto entry = [&](std::string id) { return rid("MenuItem", {{"id", id}, {"text", id}}); };
    // `b` is a resource id that the steps use three times: appended, inserted again and removed.
    auto a = entry("a"), b = entry("b");
    struct Step {
        std::string_view command;
        json args;
        json answer;
        std::vector<std::string> after;
    };
    // Items may be resource ids or inline specs. Position 4 equals the length of c, d, a, b and is
    // accepted, adding at the end, and one entry may appear twice. Removing `b` then takes away
    // one of the two occurrences. A remove_at beyond the end answers null and changes nothing,
    // whereas an insert beyond the end is an error.
    for (const auto& step : std::vector<Step>{
             {"append", {{"items", {a, b}}}, nullptr, {"a", "b"}},
             {"prepend", {{"items", {item("MenuItem", {{"id", "c"}, {"text", "c"}})}}}, nullptr, {"c", "a", "b"}},
             {"insert",
              {{"items", {item("Submenu", {{"id", "d"}, {"text", "d"}})}}, {"position", 1}},
              nullptr,
              {"c", "d", "a", "b"}},
             {"insert", {{"items", {b}}, {"position", 4}}, nullptr, {"c", "d", "a", "b", "b"}},
             {"remove", {{"item", b}}, nullptr, {"c", "d", "a", "b"}},
             {"remove_at", {{"position", 9}}, nullptr, {"c", "d", "a", "b"}},
         }) {
        // The step is const, so its arguments are copied before the menu's resource id is added.
        // This keeps the id out of every row of the table.
        json args = step.args;
        args["rid"] = menu;
        EXPECT_EQ(ok(step.command, args), step.answer) << step.command << " " << args;
        EXPECT_EQ(ids(menu), step.after) << step.command << " " << args;
    }
    // A removal that hits an entry answers with its description. It is also the sixth change to be
    // counted: five of the six steps in the table altered the list, and this is one more.
    auto removed = ok("remove_at", {{"rid", menu}, {"position", 0}});
    EXPECT_EQ(removed["id"], "c");
    EXPECT_EQ(removed["kind"], "MenuItem");
    EXPECT_EQ(ids(menu), (std::vector<std::string>{"d", "a", "b"}));
    // Every change of the structure reached the backend.
    EXPECT_EQ(of_kind("menu-changed").size(), 6u) << "one per change, none for a removal past the end";
}

TEST_F(Menus, TextStateAcceleratorAndIconRoundTrip) {
    auto check = rid("CheckMenuItem", {{"text", "Wrap"}});
    auto icon = rid("IconMenuItem", {{"text", "Pic"}});
    // The options gave neither state, so these are the defaults: unchecked and enabled.
    EXPECT_EQ(ok("is_checked", {{"rid", check}}), false);
    EXPECT_EQ(ok("is_enabled", {{"rid", check}}), true);
    struct Case {
        std::string_view setter;
        json args;
        std::string_view getter;
        json read_back;
    };
    // The rows act on the same two items in turn, and each setter answers null. An empty text is a
    // valid value and reads back as empty instead of falling back to a default.
    for (const auto& c : std::vector<Case>{
             {"set_text", {{"rid", check}, {"text", "Wrap lines"}}, "text", "Wrap lines"},
             {"set_text", {{"rid", check}, {"text", ""}}, "text", ""},
             {"set_checked", {{"rid", check}, {"checked", true}}, "is_checked", true},
             {"set_enabled", {{"rid", check}, {"enabled", false}}, "is_enabled", false},
             {"set_enabled", {{"rid", icon}, {"enabled", false}}, "is_enabled", false},
         }) {
        EXPECT_EQ(ok(c.setter, c.args), nullptr) << c.setter;
        EXPECT_EQ(ok(c.getter, {{"rid", c.args["rid"]}}), c.read_back) << c.setter << " " << c.args;
    }
    // There is no getter for accelerators or icons, so for these the test checks that values are
    // accepted and that changes are logged. Null is accepted in both cases.
    EXPECT_EQ(ok("set_accelerator", {{"rid", check}, {"accelerator", "CmdOrCtrl+Shift+W"}}), nullptr);
    EXPECT_EQ(ok("set_accelerator", {{"rid", check}, {"accelerator", nullptr}}), nullptr);
    EXPECT_EQ(ok("set_icon", {{"rid", icon}, {"icon", "document-save"}}), nullptr);
    // The pixel data must match the size exactly: 2 x 2 pixels of 4 bytes make the 16 values
    // given.
    EXPECT_EQ(
        ok("set_icon", {{"rid", icon}, {"icon", {{"rgba", std::vector<int>(16, 255)}, {"width", 2}, {"height", 2}}}}),
        nullptr);
    EXPECT_EQ(ok("set_icon", {{"rid", icon}, {"icon", nullptr}}), nullptr);
    // Five setters from the table, two accelerators and three icons make ten. Creating the two
    // items is not logged as a change, and neither is reading a value.
    EXPECT_EQ(of_kind("menu-changed").size(), 10u);
}

// An image the page decoded can be an entry's icon; anything else by id is refused.
TEST_F(Menus, AnImageResourceIsAnIcon) {
    // Unlike a menu item, an image is answered as a bare resource id, which is why it is read
    // directly as a number. The byte count is width x height x 4, so 16 x 16 needs 1024 bytes; the
    // cast comes first so that the product is computed as std::size_t.
    auto image = [&](int width, int height) {
        auto s = app->invoke("main", "vemlar://localhost/index.html", page_command_key("image", "new"),
                             {{"rgba", std::vector<int>(std::size_t(width) * height * 4, 7)},
                              {"width", width},
                              {"height", height}})
                     .get();
        EXPECT_TRUE(s.ok) << s.value;
        return s.value.get<std::uint32_t>();
    };
    // The id of an image is accepted both in the options of a new entry and by set_icon, so the
    // two ways of giving an icon take the same values.
    auto entry = rid("IconMenuItem", {{"text", "Pic"}, {"icon", image(2, 2)}});
    EXPECT_EQ(ok("set_icon", {{"rid", entry}, {"icon", image(16, 16)}}), nullptr);
    const auto menu = rid("Menu", json::object());
    auto error = [](std::string_view reason) {
        return fmt::format("invalid args `icon` for command `plugin:menu|set_icon`: {}", reason);
    };
    // The 1025 x 1 image is a valid image, since creating it succeeds, but one side is over the
    // icon limit, however few pixels it has. The other two rows separate an id that belongs to
    // something else from one that belongs to nothing.
    for (const auto& [icon, refusal] : std::vector<std::pair<json, std::string>>{
             {image(1025, 1),
              error("expected a theme icon name, an image's resource id, or {rgba, width, height} with width x "
                    "height x 4 bytes, at most 1024 x 1024")},
             {menu, error(fmt::format("resource {} is not an image", menu))},
             {999999, error("resource id 999999 is invalid")},
         }) {
        auto s = call("set_icon", {{"rid", entry}, {"icon", icon}});
        EXPECT_FALSE(s.ok) << icon;
        EXPECT_EQ(s.value, refusal) << icon;
    }
}

// The starting state is what gives several messages their meaning: `menu` holds exactly one entry,
// `sub`, while `plain` exists but is in no menu. Hence "(1 entries)" for the insert and "not an
// entry of this menu" for the removal.
TEST_F(Menus, ArgumentErrorsNameTheCommandAndTheArgument) {
    auto menu = rid("Menu", json::object());
    auto sub = rid("Submenu", {{"text", "Sub"}});
    auto plain = rid("MenuItem", {{"text", "Plain"}});
    auto line = rid("PredefinedMenuItem", {{"item", "Separator"}});
    ok("append", {{"rid", menu}, {"items", {sub}}});
    // The parameters come in the order command, key, reason, while the message puts the key before
    // the command.
    auto error = [](std::string_view command, std::string_view key, std::string_view reason) {
        return fmt::format("invalid args `{}` for command `plugin:menu|{}`: {}", key, command, reason);
    };
    struct Case {
        std::string_view command;
        json args;
        std::string expected;
    };
    // For `new`, the error names the option at fault, such as `text` or `website`, even when it
    // sits deeper inside `options`. A command sent to the wrong kind of item is blamed on `rid`,
    // and a separator is named as such instead of by its kind. Holding itself is refused for a
    // submenu, and a Menu is refused as an entry altogether.
    for (const auto& c : std::vector<Case>{
             {"text", json::object(), error("text", "rid", "missing required key rid")},
             {"text", {{"rid", 9999}}, error("text", "rid", "no menu or menu item has the resource id 9999")},
             {"text", {{"rid", "1"}}, error("text", "rid", "invalid type: string, expected a menu resource id")},
             {"text", {{"rid", menu}}, error("text", "rid", "a Menu does not take this command")},
             {"set_text",
              {{"rid", line}, {"text", "x"}},
              error("set_text", "rid", "a separator does not take this command")},
             {"is_checked", {{"rid", plain}}, error("is_checked", "rid", "a MenuItem does not take this command")},
             {"set_checked",
              {{"rid", menu}, {"checked", true}},
              error("set_checked", "rid", "a Menu does not take this command")},
             {"set_text",
              {{"rid", plain}, {"text", 3}},
              error("set_text", "text", "invalid type: number, expected a string")},
             {"set_enabled", {{"rid", plain}}, error("set_enabled", "enabled", "missing required key enabled")},
             {"items", {{"rid", plain}}, error("items", "rid", "a MenuItem does not take this command")},
             {"append", {{"rid", menu}}, error("append", "items", "missing required key items")},
             {"append",
              {{"rid", menu}, {"items", 4}},
              error("append", "items", "invalid type: number, expected an array of menu items")},
             {"append", {{"rid", sub}, {"items", {sub}}}, error("append", "items", "a submenu cannot hold itself")},
             {"append",
              {{"rid", menu}, {"items", {menu}}},
              error("append", "items", "a menu cannot be an entry of a menu; use a submenu")},
             {"insert",
              {{"rid", menu}, {"items", {plain}}, {"position", 5}},
              error("insert", "position", "position 5 is past the end of the menu (1 entries)")},
             {"remove",
              {{"rid", menu}, {"item", plain}},
              error("remove", "item", "the item is not an entry of this menu")},
             {"new", item("Window", json::object()), error("new", "kind", "unknown menu kind `Window`")},
             {"new", {{"options", json::object()}}, error("new", "kind", "missing required key kind")},
             {"new", item("MenuItem", json::object()), error("new", "text", "missing required key text")},
             {"new", item("PredefinedMenuItem", {{"item", "Teleport"}}),
              error("new", "item", "unknown predefined menu item `Teleport`")},
             {"new", item("PredefinedMenuItem", {{"item", {{"About", {{"website", "file:///etc/passwd"}}}}}}),
              error("new", "website", "expected an http or https URL")},
             {"new", item("MenuItem", {{"text", "x"}, {"accelerator", "Ctrl+Hyper+Q"}}),
              error("new", "accelerator", "invalid accelerator `Ctrl+Hyper+Q`: `Hyper` is not a modifier")},
             {"new",
              item("IconMenuItem", {{"text", "x"}, {"icon", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}}}),
              error("new", "icon",
                    "expected a theme icon name, an image's resource id, or {rgba, width, height} with width x "
                    "height x 4 bytes, at most 1024 x 1024")},
             {"set_accelerator",
              {{"rid", plain}, {"accelerator", "Shift"}},
              error("set_accelerator", "accelerator", "invalid accelerator `Shift`: it has no key")},
             {"popup", {{"rid", menu}, {"at", {{"x", 1}}}}, error("popup", "at", "expected {x, y} in logical pixels")},
         }) {
        // call() is used in place of ok() because a refusal is the expected result here. The
        // arguments go in by copy, so they can still be printed below.
        auto s = call(c.command, c.args);
        EXPECT_FALSE(s.ok) << c.command << " " << c.args;
        EXPECT_EQ(s.value, c.expected) << c.command << " " << c.args;
    }
    // A failed call leaves the menu as it was.
    EXPECT_EQ(ok("items", {{"rid", menu}}).size(), 1u);
}

// No application is needed, since parse_accelerator is called directly. The result holds one flag
// per modifier and a key name in a fixed spelling, so different ways of writing a shortcut compare
// equal.
TEST(MenuAccelerators, AreReadAsThisSystemMeansThem) {
    struct Case {
        std::string_view text;
        std::expected<Accelerator, std::string> expected;
    };
    // The key comes first here so that unused modifiers can be left off the end, whereas
    // Accelerator takes it last, after control, shift, alt and super.
    auto keys = [](std::string key, bool control, bool shift = false, bool alt = false, bool super = false) {
        return std::expected<Accelerator, std::string>(Accelerator{control, shift, alt, super, std::move(key)});
    };
    auto invalid = [](std::string_view text, std::string_view why) {
        return std::expected<Accelerator, std::string>(
            std::unexpect, fmt::format("invalid accelerator `{}`: {}", text, why));
    };
    // Modifier names match in any case and the key is normalised, so `z` becomes `Z` and `,`
    // becomes `Comma`. CmdOrCtrl sets control, but a plain Cmd sets super. A plus sign can itself
    // be the key: "Ctrl++" reads as Ctrl and Plus, while "Ctrl+" leaves an empty part. Everything
    // before the last part must be a modifier, which is why "A+B" is blamed on `A`.
    for (const auto& c : std::vector<Case>{
             {"CmdOrCtrl+Z", keys("Z", true)},
             {"commandorcontrol+shift+z", keys("Z", true, true)},
             {"Alt+F4", keys("F4", false, false, true)},
             {"Super+Space", keys("Space", false, false, false, true)},
             {"Cmd+,", keys("Comma", false, false, false, true)},
             {"Ctrl++", keys("Plus", true)},
             {"Ctrl+Plus", keys("Plus", true)},
             {"F11", keys("F11", false)},
             {"Shift+PageDown", keys("PageDown", false, true)},
             {"Ctrl+7", keys("7", true)},
             {"F25", invalid("F25", "unknown key `F25`")},
             {"Ctrl+Ctrl+A", invalid("Ctrl+Ctrl+A", "`Ctrl` is given twice")},
             {"Ctrl+", invalid("Ctrl+", "an empty part")},
             {"", invalid("", "an empty part")},
             {"A+B", invalid("A+B", "`A` is not a modifier")},
         })
        EXPECT_EQ(parse_accelerator(c.text), c.expected) << c.text;
}

TEST_F(Menus, WindowMenusAndTheAppMenuGoOnTheWindows) {
    auto first = ok("new", item("Menu", {{"id", "first"}}));
    auto second = ok("new", item("Menu", {{"id", "second"}}));
    EXPECT_EQ(ok("set_as_window_menu", {{"rid", first["rid"]}}), nullptr) << "no menu before";
    // The null answer shows that menus are kept per window: "main" already has `first`, but
    // "other" had none before this call.
    EXPECT_EQ(ok("set_as_window_menu", {{"rid", second["rid"]}, {"label", "other"}}), nullptr);
    // Without a label the command acts on the calling window, so the menu it replaces is the one
    // set on "main" above.
    EXPECT_EQ(ok("set_as_window_menu", {{"rid", second["rid"]}})["id"], "first");
    EXPECT_EQ(call("set_as_window_menu", {{"rid", first["rid"]}, {"label", "gone"}}).value, "window `gone` not found");

    // The application menu replaces every window's menu, and windows made later get it too.
    EXPECT_EQ(ok("set_as_app_menu", {{"rid", first["rid"]}}), nullptr);
    // The window is opened after the application menu was set and before it is set again, so it
    // checks that a new window receives the current menu and then follows the next change.
    ASSERT_TRUE(open("later"));
    for (auto label : {"main", "other", "later"}) EXPECT_EQ(app->window_menu(label)->id, "first") << label;
    // The answer is the previous application menu. It was null on the first call, although both
    // windows had menus of their own by then.
    EXPECT_EQ(ok("set_as_app_menu", {{"rid", second["rid"]}})["id"], "first");
    EXPECT_EQ(app->window_menu("later")->id, "second");

    // macOS-only keys answer without effect.
    auto before = app->requests().size();
    auto sub = rid("Submenu", {{"text", "Window"}});
    EXPECT_EQ(ok("set_as_windows_menu_for_nsapp", {{"rid", sub}}), nullptr);
    EXPECT_EQ(ok("set_as_help_menu_for_nsapp", {{"rid", sub}}), nullptr);
    // The count covers requests of every kind and was taken before the submenu was made, so
    // neither creating the submenu nor the two calls may ask anything of the window system.
    EXPECT_EQ(app->requests().size(), before);
    // The argument is still checked even though the command has no effect here: `first` is a Menu,
    // and a submenu is required.
    EXPECT_FALSE(call("set_as_help_menu_for_nsapp", {{"rid", first["rid"]}}).ok);

    // With a position the logged request reads "first at 10,20.5", and without one just "first".
    // As elsewhere, a missing label means the calling window.
    EXPECT_EQ(ok("popup", {{"rid", first["rid"]}, {"at", {{"x", 10}, {"y", 20.5}}}}), nullptr);
    EXPECT_EQ(ok("popup", {{"rid", first["rid"]}, {"label", "other"}}), nullptr);
    EXPECT_EQ(of_kind("popup"),
              (std::vector<Request>{{"main", "popup", "first at 10,20.5"}, {"other", "popup", "first"}}));
}

TEST_F(Menus, TheDefaultMenuHoldsTheUsualSubmenus) {
    auto menu = ok("create_default");
    EXPECT_EQ(menu["kind"], "Menu");
    std::vector<std::string> texts;
    // The descriptions in `items` are used just for their resource ids; each text is fetched by a
    // command of its own.
    for (auto& d : ok("items", {{"rid", menu["rid"]}})) texts.push_back(ok("text", {{"rid", d["rid"]}}));
    EXPECT_EQ(texts, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
    // Index 1 is the Edit submenu, second in the list checked above, so this count depends on that
    // order.
    auto edit = ok("items", {{"rid", ok("items", {{"rid", menu["rid"]}})[1]["rid"]}});
    EXPECT_EQ(edit.size(), 8u);
    EXPECT_EQ(ok("text", {{"rid", edit[0]["rid"]}}), "Undo");
}

TEST_F(Menus, AChosenEntryReachesTheMenuListenerAndThePageThatMadeIt) {
    auto bar = ok("new", edit_menu());
    ok("set_as_window_menu", {{"rid", bar["rid"]}});
    // The test chooses entries through the nodes of the menu installed on the window. They are the
    // same items the page addresses by resource id, so changes made from either side are visible
    // to the other.
    auto menu = app->window_menu("main");
    ASSERT_TRUE(menu);

    ASSERT_TRUE(app->choose_menu_item(node(menu, "undo")));
    ASSERT_TRUE(app->choose_menu_item(node(menu, "redo")));
    ASSERT_TRUE(app->choose_menu_item(node(menu, "wrap")));
    // Redo is heard although it has no handler: the application's listener is told of an ordinary
    // entry whether or not the page asked to be.
    EXPECT_EQ(heard, (std::vector<std::string>{"undo", "redo", "wrap"}));
    // Only entries with an action tell their page; a check entry has flipped first.
    EXPECT_EQ(of_kind("eval"),
              (std::vector<Request>{
                  {"main", "eval", event_delivery_script(MENU_ACTION_EVENT, {{"id", "undo"}, {"handler", 7}})},
                  {"main", "eval",
                   event_delivery_script(MENU_ACTION_EVENT, {{"id", "wrap"}, {"handler", 8}, {"checked", false}})}}));
    // Wrap was created checked, so one choice leaves it unchecked. The stored state agrees with
    // the `checked: false` delivered to the page.
    EXPECT_EQ(ok("is_checked", {{"rid", ok("get", {{"rid", bar["rid"]}, {"id", "wrap"}})["rid"]}}), false);

    // Predefined entries do their own work and announce nothing; disabled ones cannot be chosen.
    ASSERT_TRUE(app->choose_menu_item(node(menu, "copy")));
    // The request carries an empty window label. Copy does not show up among the ids heard either,
    // as the final count confirms.
    EXPECT_EQ(of_kind("predefined"), (std::vector<Request>{{"", "predefined", "Copy"}}));
    // Redo is disabled through the page's command and then chosen through the node obtained
    // earlier. The refusal shows that the change applies to the live menu and not to a copy.
    ok("set_enabled", {{"rid", ok("get", {{"rid", bar["rid"]}, {"id", "redo"}})["rid"]}, {"enabled", false}});
    EXPECT_FALSE(app->choose_menu_item(node(menu, "redo")));
    // The count is still three: neither the predefined entry nor the refused choice added an id.
    EXPECT_EQ(heard.size(), 3u);
}

TEST_F(Menus, AChoiceWhoseWindowHasGoneStillReachesTheListener) {
    // The entry is made by the page in "main" with handler 3, but its menu goes on "other". The
    // page to be told and the window showing the menu are therefore different, which is what the
    // test needs.
    auto entry = ok("new", item("MenuItem", {{"id", "orphan"}, {"text", "Orphan"}}, 3));
    auto menu = rid("Menu", {{"items", {entry["rid"]}}});
    ok("set_as_window_menu", {{"rid", menu}, {"label", "other"}});
    auto shown = app->window_menu("other");
    // Closing "main" removes the page that holds the handler, while the menu on "other" is still
    // in use.
    ASSERT_TRUE(app->handle().get_window("main")->close());
    ASSERT_TRUE(app->choose_menu_item(node(shown, "orphan")));
    EXPECT_EQ(heard, std::vector<std::string>{"orphan"});
    // With its page gone the action is dropped without an error: the choice itself still returns
    // true, and no script is sent to the remaining window in its place.
    EXPECT_TRUE(of_kind("eval").empty());
}
