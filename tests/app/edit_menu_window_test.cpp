// The edit-menu relay end to end in a real window: the page builds its own
// Edit menu through the framework's menu commands, the user chooses "Undo" and
// "Redo" in the GTK menu bar, and the focused field receives the key presses.
#include <gtest/gtest.h>

#include "app/edit_menu.hpp"
#include "context/access_tables.hpp"
#include "context/deployment.hpp"
#include "desktop/page_api.hpp"
#include "platform/desktop/gtk_menu_probe.hpp"
#include "platform/desktop/gtk_run.hpp"

namespace vemlar::app {
namespace {

using nlohmann::json;

// The key listener is attached before the menu is requested, so a relayed key press cannot arrive
// unseen. The field gets focus before 'ready' is reported, because the test chooses Undo as soon
// as that report comes in. If a menu call is rejected, the 'failed' report ends the run at once
// instead of leaving the test waiting.
constexpr std::string_view EDITOR_PAGE = R"HTML(<!doctype html>
<html><body><input id="field">
<script>
  var api = window.__VEMLAR__;
  var report = function (data) { return api.invoke('report', data); };
  var field = document.getElementById('field');
  field.addEventListener('keydown', function (e) {
    report({ step: 'key', target: e.target.id, key: e.key, code: e.code, metaKey: e.metaKey,
             ctrlKey: e.ctrlKey, shiftKey: e.shiftKey });
  });
  api.menu.Menu.new({ items: [{ text: '&Edit', items: [{ id: 'undo', text: 'Undo' }, { id: 'redo', text: 'Redo' }] }] })
    .then(function (menu) { return menu.setAsWindowMenu(); })
    .then(function () { field.focus(); report({ step: 'ready' }); },
          function (e) { report({ step: 'failed', error: String(e) }); });
</script></body></html>)HTML";

TEST(EditMenuWindow, APageBuiltEditMenuDrivesTheRelayToTheFocusedField) {
    // The config keeps only a pointer to these tables; being static, they outlive the application
    // that reads them.
    static const desktop::AccessTables tables =
        *context::build_access_tables({PRODUCTION_DASHBOARD_URL, STAGING_DASHBOARD_URL});
    desktop::AppConfig config;
    config.identifier = "com.pellumar.vemlar-desktop";
    config.access = &tables;
    for (auto script : desktop::page_api_scripts()) config.page_api_scripts.emplace_back(script);
    // The page is named "editor.html" in the window spec but asked for here with a leading slash.
    // Any other key yields no asset.
    config.assets = [](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
        if (key != "/editor.html") return std::nullopt;
        return std::vector<std::uint8_t>(EDITOR_PAGE.begin(), EDITOR_PAGE.end());
    };

    std::vector<json> keys;
    // Finds the window by its title and the entry by its visible path on every call, and activates
    // it as a click would. False means the entry was not there, which the handler below turns into
    // an exit code.
    auto choose = [](std::string_view text) {
        GtkWidget* bar = test_support::menu_bar_of(test_support::gtk_window_with_title("Editor"));
        GtkWidget* entry = test_support::menu_entry(bar, {"Edit", std::string(text)});
        if (entry) gtk_menu_item_activate(GTK_MENU_ITEM(entry));
        return entry != nullptr;
    };
    desktop::Builder builder;
    builder.setup([](const desktop::AppHandle& app) -> std::expected<void, std::string> {
        desktop::WindowSpec main;
        main.label = "main";
        main.title = "Editor";
        main.content = desktop::AppPage{"editor.html"};
        if (auto built = app.build_window(std::move(main)); !built) return std::unexpected(built.error());
        return {};
    });
    builder.on_menu_event(handle_edit_menu_event);
    // Drives the test one report at a time: 'ready' chooses Undo, the first key press chooses
    // Redo, the second ends the run with 0. Redo waits for Undo's key, so the order in `keys` is
    // fixed. The other codes tell where it stopped: 2 for no Undo entry, 3 for no Redo entry, 4
    // for any other step, such as 'failed'.
    builder.invoke_handler([&](desktop::Invocation& call) {
        if (call.command != "report") return false;
        call.responder.resolve(nullptr);
        const auto step = call.args.value("step", "");
        if (step == "key") keys.push_back(call.args);
        if (step == "ready" && !choose("Undo")) call.app.exit(2);
        else if (step == "key" && keys.size() == 1 && !choose("Redo")) call.app.exit(3);
        else if (step == "key" && keys.size() == 2) call.app.exit(0);
        else if (step != "ready" && step != "key") call.app.exit(4);
        return true;
    });
    auto ran = test_support::run_gtk_for_test(std::move(builder), std::move(config));
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(*ran, 0) << json(keys).dump();
    // Undo and Redo arrive as the same Z key with metaKey set and differ only in shift.
    auto key = [](bool shift) {
        return json{{"step", "key"},  {"target", "field"}, {"key", "z"},       {"code", "KeyZ"},
                    {"metaKey", true}, {"ctrlKey", false}, {"shiftKey", shift}};
    };
    EXPECT_EQ(keys, (std::vector<json>{key(false), key(true)}));
}

}  // namespace
}  // namespace vemlar::app
