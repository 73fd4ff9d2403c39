/*
 * Checks the relay that turns the menu ids "undo" and "redo" into scripts evaluated in the open
 * windows. The fixture installs handle_edit_menu_event in a headless application with two windows,
 * delivers menu events and reads the resulting scripts back from the application's request log.
 * The script texts are also compared with each other, and a last test calls the handler directly
 * on a backend that refuses one window.
 */
#include "app/edit_menu.hpp"

#include <gtest/gtest.h>

#include "desktop/headless.hpp"
#include "support/recording_app.hpp"

namespace vemlar::app {
namespace {

using Request = desktop::HeadlessApp::Request;

class EditMenu : public testing::Test {
protected:
    void SetUp() override {
        desktop::AppConfig config;
        config.identifier = "com.pellumar.vemlar-desktop";
        app = desktop::HeadlessApp::build(std::move(desktop::Builder().on_menu_event(handle_edit_menu_event)),
                                          config);
        // The order of creation is the order in which the scripts are expected later.
        for (auto label : {"splashscreen", "main"}) {
            desktop::WindowSpec spec;
            spec.label = label;
            spec.content = desktop::AppPage{"splashscreen.html"};
            // A fatal failure in SetUp makes the framework skip the test body, so no test runs
            // with a window missing.
            ASSERT_TRUE(app->handle().build_window(std::move(spec)));
        }
    }
    void TearDown() override { app->shutdown(); }

    // Returns the scripts of the whole run so far, not just those of the latest event.
    std::vector<Request> evals() {
        std::vector<Request> out;
        for (auto& r : app->requests())
            if (r.kind == "eval") out.push_back(r);
        return out;
    }

    std::shared_ptr<desktop::HeadlessApp> app;
};

TEST(EditMenuScripts, RedoIsUndoWithShiftAdded) {
    // The two sizes differ by 14, the length of "shiftKey:true,".
    EXPECT_EQ(UNDO_SCRIPT.size(), 220u);
    EXPECT_EQ(REDO_SCRIPT.size(), 234u);
    std::string redo(UNDO_SCRIPT);
    // "metaKey:true," is 13 characters long, so the insertion point lies right behind it.
    redo.insert(redo.find("metaKey:true,") + 13, "shiftKey:true,");
    EXPECT_EQ(redo, REDO_SCRIPT);
    EXPECT_EQ(UNDO_SCRIPT.find("ctrlKey"), std::string_view::npos);
}

TEST_F(EditMenu, UndoAndRedoReachEveryPageInWindowOrder) {
    struct Case {
        std::string id;
        std::string_view script;
    };
    for (const auto& c : {Case{"undo", UNDO_SCRIPT}, Case{"redo", REDO_SCRIPT}}) {
        // The log keeps growing: Undo takes it from 0 to 2 entries and Redo from 2 to 4, so each
        // round looks only at the entries past this mark.
        const auto before = evals().size();
        app->deliver_menu_event(c.id);
        auto seen = evals();
        ASSERT_EQ(seen.size(), before + 2) << c.id;
        EXPECT_EQ(seen[before], (Request{"splashscreen", "eval", std::string(c.script)}));
        EXPECT_EQ(seen[before + 1], (Request{"main", "eval", std::string(c.script)}));
    }
}

TEST_F(EditMenu, EveryOtherIdDoesNothing) {
    // Ids must match exactly. The last one is "undo" plus a zero byte, 5 characters, which a
    // comparison ending at the NUL would accept.
    for (const std::string& id : std::vector<std::string>{"Undo", "UNDO", "undo ", " undo", "undo\n", "undoo", "und", "xundo", "Redo", "redo ",
                           "", "copy", "paste", std::string("undo\0", 5)})
        app->deliver_menu_event(id);
    EXPECT_TRUE(evals().empty());
}

TEST_F(EditMenu, OnlyTheWindowsStillOpenAreAsked) {
    ASSERT_TRUE(app->handle().get_window("splashscreen")->close());
    app->deliver_menu_event("undo");
    // The closed window leaves no request at all, not even a failed one.
    EXPECT_EQ(evals(), (std::vector<Request>{{"main", "eval", std::string(UNDO_SCRIPT)}}));
}

// A web view that refuses in the middle of the list, as one that is being
// closed while the scripts go out.
class ClosingWebview : public test_support::RecordingApp {
public:
    // The refusing window stands in the middle, so the test covers one window before it and one
    // after it.
    std::vector<std::string> window_labels() const override { return {"splashscreen", "closing", "main"}; }
    std::expected<void, std::string> window_command(const std::string& label, desktop::WindowCommand command) override {
        // Noted before the refusal, so "asked" lists all three windows while "evaluated" lists
        // just the two that accepted.
        asked.push_back(label);
        if (label == "closing") return std::unexpected("the web view is closing");
        // std::get throws for any other kind of command, so the relay may send nothing but scripts
        // here.
        evaluated.emplace_back(label, std::get<desktop::Eval>(command).script);
        return {};
    }
    std::vector<std::string> asked;
    std::vector<std::pair<std::string, std::string>> evaluated;
};

TEST(EditMenuFailures, AWebViewThatRefusesIsSkipped) {
    auto backend = std::make_shared<ClosingWebview>();
    handle_edit_menu_event(desktop::AppHandle(backend), "redo");
    // "main" being asked shows that the loop goes on after the refusal.
    EXPECT_EQ(backend->asked, (std::vector<std::string>{"splashscreen", "closing", "main"}));
    using Eval = std::pair<std::string, std::string>;
    EXPECT_EQ(backend->evaluated, (std::vector<Eval>{{"splashscreen", std::string(REDO_SCRIPT)},
                                                     {"main", std::string(REDO_SCRIPT)}}));
}

}  // namespace
}  // namespace vemlar::app
