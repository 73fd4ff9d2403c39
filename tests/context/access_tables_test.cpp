// The access rules as shipped, decided by the framework's real check.
#include "context/access_tables.hpp"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/deployment.hpp"
#include "desktop/access/access_check.hpp"
#include "desktop/headless.hpp"

using namespace vemlar;
using namespace vemlar::desktop;
using nlohmann::json;

namespace {

// Builds the tables from the two dashboard origins of this build and moves them out to the caller.
// The caller has to keep them alive while it uses a decision, since decisions point into them.
AccessTables shipped() {
    auto tables = context::build_access_tables({PRODUCTION_DASHBOARD_URL, STAGING_DASHBOARD_URL});
    EXPECT_TRUE(tables) << tables.error();
    return std::move(*tables);
}

// Names the place a grant holds for: "local" for the app's own pages, otherwise the remote
// origin's text. The word has no "://", so it cannot be mistaken for one of the dashboard origins.
std::string context_of(const CommandGrant& grant) {
    if (std::holds_alternative<LocalOrigin>(grant.origin)) return "local";
    return std::get<RemoteOrigin>(grant.origin).origin;
}

// "https://host" with another scheme, or with a port.
std::string with_scheme(std::string_view origin, std::string_view scheme) {
    return fmt::format("{}{}", scheme, origin.substr(origin.find("://")));
}

}  // namespace

TEST(AccessTables, HoldExactlyTheShippedGrantsAndScopes) {
    auto tables = shipped();
    EXPECT_EQ(tables.granted.size(), 105u);
    std::size_t grants = 0;
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& [key, list] : tables.granted) {
        EXPECT_TRUE(key.starts_with("plugin:")) << key;
        for (const auto& grant : list) {
            ++grants;
            pairs.emplace(key, context_of(grant));
            EXPECT_EQ(grant.window_patterns, std::vector<std::string>{"main"});
            EXPECT_TRUE(grant.webview_patterns.empty());
            // The fetch command's grants refer to scope 1, checked further down. Every other key's
            // grants carry no scope of their own.
            EXPECT_EQ(grant.scope_ref, key == "plugin:http|fetch" ? std::optional<std::uint64_t>(1) : std::nullopt);
        }
    }
    const std::vector<std::string> four{"local", std::string(PRODUCTION_DASHBOARD_URL),
                                        std::string(STAGING_DASHBOARD_URL), "http://localhost:3000"};
    // 105 keys in four contexts make 420 grants. The second round for plugin:process|restart adds
    // four, and one more local grant for each of the four updater commands adds another four,
    // which gives 428. A new grant changes this sum and perhaps the key count above.
    EXPECT_EQ(grants, 428u);
    // Every key in every context; a deployment whose staging origin is the
    // development one has a context fewer.
    EXPECT_EQ(pairs.size(), 105u * std::set<std::string>(four.begin(), four.end()).size());
    // With no explicit refusals, a plugin command is denied by being absent from the granted list,
    // or by a window or origin that no grant covers.
    EXPECT_TRUE(tables.refused.empty());
    // The application's own commands are left out of the rules, which is why get_staging_mode
    // passes from an unlisted page in the last test.
    EXPECT_FALSE(tables.app_commands_ruled);

    // Lists a key's contexts in stored order and keeps repeats, so the comparisons below check
    // order and duplicates, which the set of pairs above cannot show.
    auto contexts = [&](std::string_view key) {
        std::vector<std::string> out;
        for (const auto& grant : tables.granted.at(std::string(key))) out.push_back(context_of(grant));
        return out;
    };
    EXPECT_EQ(contexts("plugin:window|title"), four);
    // The restart command is granted twice over, as two full rounds of the four contexts rather
    // than as neighbouring pairs.
    auto twice = four;
    twice.insert(twice.end(), four.begin(), four.end());
    EXPECT_EQ(contexts("plugin:process|restart"), twice);
    // The updater commands have the usual four grants and then a second local one at the end.
    auto updater = four;
    updater.push_back("local");
    for (auto key : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
                     "plugin:updater|install"})
        EXPECT_EQ(contexts(key), updater) << key;

    ASSERT_EQ(tables.scopes_by_id.size(), 1u);
    // This is the scope that the fetch grants name by number. It admits any path on localhost at
    // the ports 51050 to 51054.
    const auto& fetch = tables.scopes_by_id.at(1);
    EXPECT_EQ(fetch.allow, (std::vector<json>{{{"url", "http://localhost:51050/**"}},
                                              {{"url", "http://localhost:51051/**"}},
                                              {{"url", "http://localhost:51052/**"}},
                                              {{"url", "http://localhost:51053/**"}},
                                              {{"url", "http://localhost:51054/**"}}}));
    EXPECT_TRUE(fetch.deny.empty());
    ASSERT_EQ(tables.scopes_by_plugin.size(), 1u);
    // These patterns hang on the plugin's name instead of a grant's number, so they reach opener
    // commands whose grants have no scope.
    const auto& opener = tables.scopes_by_plugin.at("opener");
    EXPECT_EQ(opener.allow, (std::vector<json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}},
                                               {{"url", "https://*"}}}));
    EXPECT_TRUE(opener.deny.empty());
}

TEST(AccessTables, TheContextCarriesThemWithManifestsThatAgree) {
    auto ctx = context::build_app_context(context::EMBEDDED_ASSETS);
    ASSERT_TRUE(ctx) << ctx.error();
    const auto& permissions = ctx->permissions;
    EXPECT_EQ(permissions.tables.granted.size(), 105u);
    ASSERT_GE(permissions.manifests.size(), 10u);
    EXPECT_EQ(permissions.manifests[0].area, "core");
    std::size_t listed = 0;
    for (const auto& manifest : permissions.manifests)
        for (const auto& command : manifest.commands) {
            ++listed;
            // The key is put together again from area and command name, in the form the granted
            // list uses. The flag in the manifest and the entry in the tables must agree in both
            // directions.
            auto key = fmt::format("plugin:{}|{}", manifest.area, command.name);
            EXPECT_EQ(command.granted, permissions.tables.granted.contains(key)) << key;
        }
    // Without this, manifests that list no commands would pass the loop unchecked.
    EXPECT_GT(listed, 0u);
}

// Key x window x page URL -> allowed, or the exact refusal.
TEST(AccessCheck, DecidesEveryCaseOfTheShippedRules) {
    auto tables = shipped();
    const std::string production(PRODUCTION_DASHBOARD_URL), staging(STAGING_DASHBOARD_URL);
    // Picks whichever scheme the production origin does not use, so the case stays a real mismatch
    // in a build configured with http.
    const std::string other_scheme = with_scheme(production, production.starts_with("https:") ? "http" : "https");
    struct Case {
        std::string key, window, url;
        bool allowed;
    };
    std::vector<Case> cases{
        {"plugin:window|title", "main", production, true},
        {"plugin:window|title", "main", production + "/", true},
        {"plugin:window|title", "main", production + "/some/path?q=1&r=2#frag", true},
        {"plugin:window|title", "main", staging + "/x#y", true},
        {"plugin:window|title", "main", "http://localhost:3000/app?x", true},
        {"plugin:window|title", "main", "vemlar://localhost/splashscreen.html", true},
        {"plugin:window|title", "main", "https://elsewhere.invalid/", false},
        {"plugin:window|title", "main", "http://localhost:3001/", false},
        {"plugin:window|title", "main", "http://127.0.0.1:3000/", false},
        {"plugin:window|title", "main", other_scheme + "/", false},
        {"plugin:window|title", "main", production + ":8443/", false},
        {"plugin:window|title", "main", "about:blank", false},
        {"plugin:window|title", "main", "", false},
        {"plugin:window|title", "splashscreen", "vemlar://localhost/splashscreen.html", false},
        {"plugin:window|title", "splashscreen", production + "/", false},
        {"plugin:window|title", "other", production + "/", false},
        {"plugin:window|title", "main2", production + "/", false},
        {"plugin:window|title", "mai", production + "/", false},
        {"plugin:window|set_title", "main", production + "/", false},
        {"plugin:window|close", "main", production + "/", false},
        {"plugin:window|set_size", "main", "vemlar://localhost/", false},
        {"plugin:http|fetch_cancel", "main", production + "/", false},
        {"plugin:opener|open_path", "main", staging + "/", false},
        {"plugin:app|app_show", "main", production + "/", false},
        {"plugin:webview|create_webview", "main", production + "/", false},
        {"plugin:http|fetch", "main", production + "/", true},
        {"plugin:process|restart", "main", "http://localhost:3000/", true},
        {"plugin:updater|check", "main", "vemlar://localhost/x", true},
        {"plugin:updater|check", "splashscreen", "vemlar://localhost/x", false},
        {"plugin:menu|new", "main", production + "/", true},
        {"plugin:window|Title", "main", production + "/", false},
        {"plugin:window|title ", "main", production + "/", false},
        {"plugin:window|", "main", production + "/", false},
    };
    for (const auto& c : cases) {
        // The case's label fills both of the first two fields, so no case here tells them apart.
        auto decided = check_page_command(tables, c.key, {c.window, c.window, c.url});
        if (c.allowed) {
            EXPECT_TRUE(decided) << c.key << " from " << c.window << " at " << c.url;
        } else {
            ASSERT_FALSE(decided) << c.key << " from " << c.window << " at " << c.url;
            // The text is the same whether the key, the window or the page is at fault, so it does
            // not say which rule failed.
            EXPECT_EQ(decided.error(), fmt::format("Command {} not allowed by ACL", c.key));
        }
    }
}

TEST(AccessCheck, HandsTheRetainedGrantsScopesToTheCommand) {
    // The decision holds pointers into these tables, so they have to outlive it.
    auto tables = shipped();
    std::string page = std::string(PRODUCTION_DASHBOARD_URL) + "/";
    auto fetch = check_page_command(tables, "plugin:http|fetch", {"main", "main", page});
    ASSERT_TRUE(fetch);
    ASSERT_EQ(fetch->command_scopes.size(), 1u);  // one grant matches the page's origin
    // Addresses are compared, not contents: the command sees the table's own scope and no copy of
    // it.
    EXPECT_EQ(fetch->command_scopes[0], &tables.scopes_by_id.at(1));
    // The opener is the one plugin with a scope of its own, so a fetch gets none at this level.
    EXPECT_EQ(fetch->plugin_scope, nullptr);
    auto open = check_page_command(tables, "plugin:opener|open_url", {"main", "main", page});
    ASSERT_TRUE(open);
    // This is the reverse of the fetch: the grant names no scope, and the limits come from the
    // plugin's entry.
    EXPECT_TRUE(open->command_scopes.empty());
    EXPECT_EQ(open->plugin_scope, &tables.scopes_by_plugin.at("opener"));
}

TEST(AccessCheck, LabelPatternsTakeStarsForAnyRun) {
    struct Case {
        std::string_view pattern, label;
        bool matches;
    };
    // A pattern has to cover the label from end to end, so "m*n" fails on "mainx". A star may
    // stand for nothing, as "*" does with the empty label. For "a*b*c" on "aXbYbc" a star has to
    // run across a "b", for example the second one taking "Yb".
    for (auto c : std::vector<Case>{{"main", "main", true},     {"main", "main2", false}, {"*", "", true},
                                    {"*", "anything", true},    {"ma*", "main", true},    {"*in", "main", true},
                                    {"m*n", "main", true},      {"m*n", "mainx", false},  {"a*b*c", "aXbYbc", true},
                                    {"a*b*c", "aXcYb", false},  {"", "", true},           {"", "x", false}})
        EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " vs " << c.label;
}

// Through the application: refused calls never reach a command or the dispatcher.
TEST(AccessCheck, RefusedPageCommandsNeverRunAndDesktopCommandsPassUnruled) {
    auto tables = shipped();
    AppConfig config;
    config.identifier = "com.example.acl";
    config.info = {"Vemlar", "0.8.1", "nsis"};
    // The configuration keeps a pointer, so the tables are declared before the app and are
    // destroyed after it.
    config.access = &tables;
    std::vector<std::string> dispatched;
    Builder builder;
    // Takes the application's own commands and records each name, which shows below what got this
    // far.
    builder.invoke_handler([&](Invocation& call) {
        dispatched.push_back(call.command);
        call.responder.resolve("desktop");
        return true;
    });
    auto app = HeadlessApp::build(std::move(builder), config);
    WindowSpec main;
    main.label = "main";
    main.content = ExternalUrl{std::string(PRODUCTION_DASHBOARD_URL)};
    main.title = "Vemlar";
    // The copy keeps the title, and the label and content are then replaced. The title command
    // would therefore have an answer for this window if it were allowed.
    WindowSpec splash = main;
    splash.label = "splashscreen";
    splash.content = AppPage{"splashscreen.html"};
    ASSERT_TRUE(app->create_window(main));
    ASSERT_TRUE(app->create_window(splash));
    const std::string page = std::string(PRODUCTION_DASHBOARD_URL) + "/deep/path?x=1#f";

    auto title = app->invoke("main", page, "plugin:window|title", json::object()).get();
    EXPECT_TRUE(title.ok);
    EXPECT_EQ(title.value, "Vemlar");
    // The page is a local one, which the rules do cover, so it is the window's label that gets
    // this call refused.
    auto from_splash = app->invoke("splashscreen", "vemlar://localhost/splashscreen.html", "plugin:window|title",
                                   json::object()).get();
    EXPECT_FALSE(from_splash.ok);
    EXPECT_EQ(from_splash.value, "Command plugin:window|title not allowed by ACL");
    auto closing = app->invoke("main", page, "plugin:window|close", json::object()).get();
    EXPECT_EQ(closing.value, "Command plugin:window|close not allowed by ACL");
    // Both windows are still there, so the refused close had no effect.
    EXPECT_EQ(app->window_labels(), (std::vector<std::string>{"main", "splashscreen"}));
    // Granted: the command itself runs, and answers for its missing argument.
    auto fetch = app->invoke("main", page, "plugin:http|fetch", json::object()).get();
    // The complaint about the missing url comes from past the access check, and it shows that the
    // command ran without any request having to be made.
    EXPECT_EQ(fetch.value, "invalid args `url` for command `plugin:http|fetch`: missing required key url");

    // Neither this window nor this page has a grant. The command is still answered, because it is
    // not a plugin command and the rules leave those alone.
    auto desktop = app->invoke("splashscreen", "https://elsewhere.invalid/", "get_staging_mode", json::object()).get();
    EXPECT_TRUE(desktop.ok);
    // The plugin calls are missing from the list, the granted ones included: they do not pass
    // through the invoke handler.
    EXPECT_EQ(dispatched, std::vector<std::string>{"get_staging_mode"});
    app->shutdown();
}
