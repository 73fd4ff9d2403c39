// The dispatcher and the edit-menu relay in real windows: pages of a trusted
// and of an untrusted origin call commands through the script bridge, and the
// relay's key presses reach a page's handlers.
#include <gtest/gtest.h>

#include <map>

#include "app/dispatcher.hpp"
#include "app/edit_menu.hpp"
#include "platform/desktop/gtk_run.hpp"
#include "platform/desktop/page_server.hpp"
#include "settings/settings.hpp"

namespace vemlar::app {
namespace {

using nlohmann::json;

// Served as one of the application's own pages. It calls two commands, then
// records every keydown its field and the window see.
constexpr std::string_view TRUSTED_PAGE = R"HTML(<!doctype html>
<html><body><input id="field">
<script>
  var api = window.__VEMLAR__;
  var log = [];
  var report = function (data) { return api.invoke('test_report', data); };
  var field = document.getElementById('field');
  var entry = function (at, e) {
    return { at: at, target: e.target === window ? 'window' : e.target.id, key: e.key, code: e.code,
             metaKey: e.metaKey, ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, prevented: e.defaultPrevented };
  };
  field.addEventListener('keydown', function (e) {
    if (e.shiftKey) e.preventDefault();
    log.push(entry('field', e));
  });
  window.addEventListener('keydown', function (e) {
    log.push(entry('window', e));
    if (e.target === window) report({ step: 'undone' });
    else if (e.defaultPrevented) report({ step: 'redone' });
  });
  window.reportLog = function () { report({ step: 'final', log: log }); };
  field.focus();
  var results = {};
  api.invoke('set_staging_mode', { enabled: true })
    .then(function (v) { results.set = v; return api.invoke('get_staging_mode'); })
    .then(function (v) { results.get = v; return api.invoke('get_wsl_distro', { ignored: 1 }); })
    .then(function (v) { results.distro = v; })
    .catch(function (e) { results.error = e; })
    .then(function () { results.focused = document.activeElement && document.activeElement.id;
                        report({ step: 'commands', results: results }); });
</script></body></html>)HTML";

// Served over HTTP from an origin that may not run commands.
constexpr std::string_view UNTRUSTED_PAGE = R"HTML(<!doctype html>
<html><body><script>
  var api = window.__VEMLAR__;
  var settle = function (p) {
    return p.then(function (v) { return { ok: true, value: v }; }, function (e) { return { ok: false, value: e }; });
  };
  Promise.all([settle(api.invoke('set_wsl_distro', { distro: 'evil' })), settle(api.invoke('get_staging_mode')),
               settle(api.invoke('no_such_command'))])
    .then(function (answers) { api.invoke('test_report', { step: 'refused', answers: answers }); });
</script></body></html>)HTML";

// One test_report call, with the window and URL the application gave for it, so the checks do not
// rely on what a page says about itself.
struct Report {
    std::string window;
    std::string page_url;
    json data;
};

// The pages drive the run. The trusted page reports its command results, which triggers Undo; the
// key that reaches its window triggers Redo; the cancelled Redo key triggers a request for the
// log. Meanwhile the other page reports its refusals. The event loop ends once the log and the
// refusals are both in, and the collected reports are checked after that.
TEST(DispatcherWindow, TrustedPagesGetValuesOthersAreRefusedAndMenuKeysReachThePage) {
    test_support::gtk_test_home();
    test_support::PageServer server({{"/", std::string(UNTRUSTED_PAGE)}});
    // With the slash, this is the exact page URL expected in the refused report.
    const std::string untrusted_url = server.origin() + "/";

    std::vector<Report> reports;
    // The two windows finish in no fixed order, so each end is remembered separately.
    bool refused_seen = false, final_seen = false;
    // Page calls arrive on the UI thread; the test's own command drives the
    // steps and every other name goes to the program's dispatcher.
    auto dispatcher = [&](desktop::Invocation& call) -> bool {
        // The report command is answered here, ahead of the program's trust check. That is how the
        // untrusted page can report at all, while its other calls take the normal way and are
        // refused.
        if (call.command != "test_report") return desktop_invoke_handler(call);
        reports.push_back({call.window_label, call.page_url, call.args});
        call.responder.resolve(nullptr);
        const auto step = call.args.value("step", "");
        // The page reports "undone" only for a key aimed at the window itself, the last one Undo
        // sends, so Redo does not start while Undo's keys are still arriving.
        if (step == "commands") call.app.deliver_menu_event("undo");
        if (step == "undone") call.app.deliver_menu_event("redo");
        // The log is fetched by a separate, later script. A window key wrongly sent after the
        // cancelled Redo key would therefore already be in it.
        if (step == "redone") (void)call.app.get_window("main")->eval("window.reportLog();");
        refused_seen |= step == "refused";
        final_seen |= step == "final";
        // Status 0 is what the check after the run expects, so it is given only when both pages
        // are through.
        if (refused_seen && final_seen) call.app.exit(0);
        return true;
    };
    auto setup = [&](const desktop::AppHandle& app) -> std::expected<void, std::string> {
        desktop::WindowSpec main;
        main.label = "main";
        main.content = desktop::AppPage{"trusted.html"};
        desktop::WindowSpec other;
        other.label = "other";
        other.content = desktop::ExternalUrl{untrusted_url};
        if (auto built = app.build_window(std::move(main)); !built) return std::unexpected(built.error());
        if (auto built = app.build_window(std::move(other)); !built) return std::unexpected(built.error());
        return {};
    };
    desktop::AppConfig config;
    config.identifier = "com.pellumar.vemlar-desktop";
    config.assets = [](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
        // The window names the page without a leading slash, but the lookup key has one.
        if (key != "/trusted.html") return std::nullopt;
        return std::vector<std::uint8_t>(TRUSTED_PAGE.begin(), TRUSTED_PAGE.end());
    };
    desktop::Builder builder;
    builder.setup(setup).invoke_handler(dispatcher).on_menu_event(handle_edit_menu_event);

    // The last folder must equal the identifier in the configuration above, or the wrong directory
    // would be cleared and read.
    const auto settings_dir = test_support::gtk_test_home().data_home() / "com.pellumar.vemlar-desktop";
    // Has to happen before the run: a settings file left by an earlier one could change the null
    // distro and the exact store contents expected below.
    std::filesystem::remove_all(settings_dir);
    auto ran = test_support::run_gtk_for_test(std::move(builder), std::move(config));
    ASSERT_TRUE(ran) << ran.error();
    // Stops here on failure, since the at() lookups below throw for a step that was not reported.
    ASSERT_EQ(*ran, 0) << "the pages did not finish their steps";

    std::map<std::string, Report> by_step;
    // A step reported twice keeps its last report.
    for (auto& r : reports) by_step[r.data.value("step", "")] = r;

    const auto& commands = by_step.at("commands");
    EXPECT_EQ(commands.window, "main");
    EXPECT_TRUE(commands.page_url.starts_with("vemlar://localhost/")) << commands.page_url;
    // The whole object is compared, so a rejected call would also show, as an extra "error" member
    // or a missing result. A null for "set" means the call resolved with null.
    EXPECT_EQ(commands.data["results"],
              (json{{"set", nullptr}, {"get", true}, {"distro", nullptr}, {"focused", "field"}}));

    const auto& refused = by_step.at("refused");
    EXPECT_EQ(refused.window, "other");
    EXPECT_EQ(refused.page_url, untrusted_url);
    // The order is that of the calls in the page, because Promise.all keeps it whatever order the
    // answers arrive in. The unknown name is reported as not found even to this page.
    EXPECT_EQ(refused.data["answers"], (json{{{"ok", false}, {"value", "Command set_wsl_distro not allowed by ACL"}},
                                             {{"ok", false}, {"value", "Command get_staging_mode not allowed by ACL"}},
                                             {{"ok", false}, {"value", "Command no_such_command not found"}}}));
    // Only the trusted page's value is there; a wsl_distro member would mean the other page's call
    // had run.
    EXPECT_EQ(settings::load_settings_file(settings_dir / "settings.json"), (json{{"staging_mode", true}}))
        << "the refused call must not have stored anything";

    // Undo: the focused field first, the window as the event bubbles, then the
    // window again. Redo: cancelled on the field, so never sent to the window.
    auto key = [](const char* at, const char* target, bool shift, bool prevented) {
        // The field's handler cancels a shifted key before logging it, so "prevented" is already
        // true in the field's own entry for Redo, not just in the window's.
        return json{{"at", at},        {"target", target},   {"key", "z"},     {"code", "KeyZ"},
                    {"metaKey", true}, {"ctrlKey", false}, {"shiftKey", shift}, {"prevented", prevented}};
    };
    EXPECT_EQ(by_step.at("final").data["log"], (json{key("field", "field", false, false),
                                                     key("window", "field", false, false),
                                                     key("window", "window", false, false),
                                                     key("field", "field", true, true),
                                                     key("window", "field", true, true)}));
}

}  // namespace
}  // namespace vemlar::app
