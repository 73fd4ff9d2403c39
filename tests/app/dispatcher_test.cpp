/*
 * Exercises command dispatch at two levels. The fixture tests send commands to a headless
 * application built with the program's own handler and compare the settlement that comes back, an
 * ok flag plus a JSON value, with one made by resolved() or rejected(). Other tests hand a small
 * table of their own straight to dispatch() and keep the future behind the invocation's responder,
 * so they can tell whether an answer came before or after dispatch() returned. Settings land in a
 * scoped home, and outside programs are played by fakes in a temporary folder put on the path.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/fake_program.hpp"
#include "context/deployment.hpp"
#include "context/parse.hpp"
#include "desktop/app_core.hpp"
#include "desktop/headless.hpp"
#include "settings/settings.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_home.hpp"

namespace vemlar::app {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
using desktop::Settlement;
using nlohmann::json;

// Path, query and fragment are there on purpose: as the default page of call(), this URL makes the
// ordinary tests fail too if trust were judged on the whole URL instead of its origin.
const std::string DASHBOARD_PAGE = std::string(PRODUCTION_DASHBOARD_URL) + "/workspace?tab=1#top";
const std::string LOCAL_PAGE = "vemlar://localhost/splashscreen.html";

Settlement resolved(json value) { return {true, std::move(value)}; }
// The text travels as a bare JSON string, not as an object with a message member.
Settlement rejected(std::string text) { return {false, json(std::move(text))}; }

}  // namespace
}  // namespace vemlar::app

namespace vemlar::desktop {
// The flag counts as well as the value, so a command that resolves with a text cannot pass for one
// that rejects with the same text.
bool operator==(const Settlement& a, const Settlement& b) { return a.ok == b.ok && a.value == b.value; }
// Found by argument-dependent lookup, so failures show the settlement readably.
void PrintTo(const Settlement& s, std::ostream* os) { *os << (s.ok ? "resolved " : "rejected ") << s.value.dump(); }
}  // namespace vemlar::desktop

namespace vemlar::app {
namespace {

// The program's dispatcher behind a headless application, reached the way a
// page reaches it: through the framework's hand-over of each invocation.
class Dispatcher : public testing::Test {
protected:
    // Runs after the members are constructed, so the scoped home is already in place when the
    // application is built. Each test gets a fresh fixture and therefore starts without a settings
    // file.
    void SetUp() override {
        desktop::AppConfig config;
        config.identifier = "com.pellumar.vemlar-desktop";
        app = desktop::HeadlessApp::build(std::move(desktop::Builder().invoke_handler(desktop_invoke_handler)), config);
    }
    // Runs before the members are destroyed, so the application shuts down while its home and the
    // program folder still exist.
    void TearDown() override { app->shutdown(); }

    // Calls `command` from `page` and returns the answer, which an inline
    // command must have given before the call returned.
    Settlement call(const std::string& command, json args = json::object(), const std::string& page = DASHBOARD_PAGE) {
        auto answer = app->invoke("main", page, command, std::move(args));
        EXPECT_EQ(answer.wait_for(0s), std::future_status::ready) << command << " was not answered inline";
        // Calling get() on a late answer would block the test, so an empty settlement is returned
        // instead; the expectation above has already recorded the failure.
        return answer.wait_for(0s) == std::future_status::ready ? answer.get() : Settlement{};
    }
    // The path is asked of the running application, so this works only between SetUp and TearDown.
    std::filesystem::path settings_file() { return settings::settings_path(app->handle()); }

    ScopedHome home;
    TempDir bin;
    std::shared_ptr<desktop::HeadlessApp> app;
};

TEST_F(Dispatcher, OnlyExactNamesAreHandled) {
    // Near misses in case, surrounding whitespace, length and separators. The entry with the NUL
    // is get_wsl_distro (14 characters) plus one zero byte, 15 in all: a comparison that stops at
    // the first NUL would take it for the real command.
    const std::vector<std::string> unknown{
        "Get_staging_mode", "GET_STAGING_MODE", "get_staging_mode ", " get_staging_mode", "get_staging_mode\n",
        "get_staging",      "get_staging_mode_", "get-staging-mode", "", std::string("get_wsl_distro\0", 15),
        "set_wsl_distros",
    };
    for (const auto& name : unknown)
        EXPECT_EQ(call(name), rejected(desktop::command_not_found(name))) << name;
    // The same names from a page that may not run commands are still unknown.
    EXPECT_EQ(call("get_Staging_mode", json::object(), "https://elsewhere.example/"),
              rejected(desktop::command_not_found("get_Staging_mode")));
    // The exact spelling succeeds, so the rejections above are due to the names and not to a
    // handler that refuses everything.
    EXPECT_EQ(call("get_staging_mode"), resolved(false));
    // Framework keys never reach the dispatcher: the access check answers them
    // (this application has no access tables, so it refuses).
    EXPECT_EQ(call("plugin:app|version"), rejected("Command plugin:app|version not allowed by ACL"));
}

TEST_F(Dispatcher, MistypedOrMissingArgumentsRejectAndRunNothing) {
    // The store writes indented JSON, so even a rewrite that kept this member would change the
    // bytes. Comparing the raw text therefore catches any write, not just a changed setting.
    const std::string before = R"({"keep": "me"})";
    std::filesystem::create_directories(settings_file().parent_path());
    write_file(settings_file(), before);
    struct Case {
        std::string command;
        std::string key;
        json args;
        std::string reason;
    };
    // Nothing is converted: "true", 1 and 0.0 are not booleans. A key that is present with null
    // has the wrong type, while a key in another case, or arguments that are null or an array as a
    // whole, count as a missing key.
    const std::vector<Case> cases{
        {"set_staging_mode", "enabled", {{"enabled", "true"}}, "invalid type: string, expected a boolean"},
        {"set_staging_mode", "enabled", {{"enabled", 1}}, "invalid type: number, expected a boolean"},
        {"set_staging_mode", "enabled", {{"enabled", 0.0}}, "invalid type: number, expected a boolean"},
        {"set_staging_mode", "enabled", {{"enabled", nullptr}}, "invalid type: null, expected a boolean"},
        {"set_staging_mode", "enabled", {{"enabled", json::array({true})}}, "invalid type: array, expected a boolean"},
        {"set_staging_mode", "enabled", json::object(), "missing required key enabled"},
        {"set_staging_mode", "enabled", {{"Enabled", true}}, "missing required key enabled"},
        {"set_staging_mode", "enabled", json(nullptr), "missing required key enabled"},
        {"set_staging_mode", "enabled", json::array({true}), "missing required key enabled"},
        {"set_wsl_distro", "distro", {{"distro", 5}}, "invalid type: number, expected a string"},
        {"set_wsl_distro", "distro", {{"distro", false}}, "invalid type: boolean, expected a string"},
        {"set_wsl_distro", "distro", {{"distro", nullptr}}, "invalid type: null, expected a string"},
        {"set_wsl_distro", "distro", {{"distro", {{"name", "x"}}}}, "invalid type: object, expected a string"},
        {"set_wsl_distro", "distro", {{"distribution", "Debian"}}, "missing required key distro"},
    };
    for (const auto& c : cases) {
        // The first case, for example, must give: invalid args `enabled` for command
        // `set_staging_mode`: invalid type: string, expected a boolean.
        EXPECT_EQ(call(c.command, c.args),
                  rejected("invalid args `" + c.key + "` for command `" + c.command + "`: " + c.reason))
            << c.args.dump();
        // Compared after each case rather than once at the end, so a failure names the call that
        // wrote.
        EXPECT_EQ(read_file(settings_file()), before) << c.command << " " << c.args.dump();
    }
}

TEST_F(Dispatcher, ExtraMembersAreIgnored) {
    // The extra "distro" is an argument that another command does take; here it must be neither
    // checked nor stored.
    EXPECT_EQ(call("set_staging_mode", {{"enabled", true}, {"distro", "Debian"}, {"extra", 1}}), resolved(nullptr));
    EXPECT_EQ(call("set_wsl_distro", {{"distro", "Debian"}, {"enabled", "no"}}), resolved(nullptr));
    // The comparison covers the whole store: the stray "enabled": "no" of the second call would
    // show as a changed staging_mode, and "extra" as a third member.
    EXPECT_EQ(settings::load_settings(app->handle()), (json{{"staging_mode", true}, {"wsl_distro", "Debian"}}));
    EXPECT_EQ(call("get_staging_mode", {{"anything", json::array()}}), resolved(true));
}

TEST_F(Dispatcher, SettingsCommandsAnswerTheirValues) {
    // With no settings file yet, staging mode reads as false and the distro as null. The setters
    // resolve with null whatever they stored.
    EXPECT_EQ(call("get_staging_mode"), resolved(false));
    EXPECT_EQ(call("get_wsl_distro"), resolved(nullptr));
    EXPECT_EQ(call("set_staging_mode", {{"enabled", true}}), resolved(nullptr));
    EXPECT_EQ(call("get_staging_mode"), resolved(true));
    // An empty string is a stored value of its own: it comes back as "" and not as the null of a
    // distro that was never set.
    EXPECT_EQ(call("set_wsl_distro", {{"distro", ""}}), resolved(nullptr));
    EXPECT_EQ(call("get_wsl_distro"), resolved(""));
    // Pins the exact bytes on disk: two-space indentation and no newline at the end.
    EXPECT_EQ(read_file(settings_file()), "{\n  \"staging_mode\": true,\n  \"wsl_distro\": \"\"\n}");

    // A write that fails rejects with the store's own text.
    std::filesystem::remove(settings_file());
    std::filesystem::create_directory(settings_file());  // a folder where the file belongs
    auto failed = call("set_staging_mode", {{"enabled", false}});
    EXPECT_FALSE(failed.ok);
    // The expected text comes from calling the store directly while the folder is still in the
    // way, so the test does not depend on the wording of the system error.
    EXPECT_EQ(failed.value, json(settings::set_setting(app->handle(), "staging_mode", false).error()));
}

TEST_F(Dispatcher, WslCommandsAnswerTheirValues) {
    FakeProgram wsl(bin.path(), "wsl.exe");
    ScopedPath path(bin.path());
    // The distro list is fed as UTF-16LE with CRLF line ends. The answer must hold neither
    // carriage returns nor an empty third entry after the last line end.
    wsl.answer(utf16le(u"Ubuntu\r\nDebian\r\n"), 0);
    EXPECT_EQ(call("get_wsl_distros"), resolved(json::array({"Ubuntu", "Debian"})));
    EXPECT_EQ(call("check_wsl_installed"), resolved(true));
    // A program that starts but ends with status 1 gives an empty list, not a rejection; only a
    // failure to start it rejects, as the test without WSL shows.
    wsl.answer("", 1);
    EXPECT_EQ(call("get_wsl_distros"), resolved(json::array()));
    EXPECT_EQ(call("check_wsl_installed"), resolved(false));

    // Version output is fed as plain bytes, not UTF-16, and its trailing newline is trimmed.
    wsl.answer("2.0.1\n", 0);
    EXPECT_EQ(call("get_vemlar_version"), resolved("2.0.1"));
    EXPECT_EQ(call("is_vemlar_installed"), resolved(true));
    // Status 0 with no output still counts as an answer, so the version is "" here; null is left
    // for a run that failed.
    wsl.answer("", 0);
    EXPECT_EQ(call("get_vemlar_version"), resolved(""));
    // The exit status outranks the output: the same version text with status 1 gives null and "not
    // installed".
    wsl.answer("2.0.1\n", 1);
    EXPECT_EQ(call("get_vemlar_version"), resolved(nullptr));
    EXPECT_EQ(call("is_vemlar_installed"), resolved(false));
}

TEST_F(Dispatcher, WithoutWslOrPowerShell) {
    // The folder is empty and stands alone on the path, so a wsl.exe or powershell.exe installed
    // on the machine running the tests cannot be picked up.
    ScopedPath path(bin.path(), /*alone=*/true);
    EXPECT_EQ(call("get_wsl_distros"), rejected("Failed to run wsl.exe: No such file or directory (os error 2)"));
    // These three commands fold the failed start into false or null, where the list and the guide
    // reject with the system's text.
    EXPECT_EQ(call("check_wsl_installed"), resolved(false));
    EXPECT_EQ(call("get_vemlar_version"), resolved(nullptr));
    EXPECT_EQ(call("is_vemlar_installed"), resolved(false));
    EXPECT_EQ(call("guide_wsl_install"),
              rejected("Failed to launch PowerShell: No such file or directory (os error 2)"));
    EXPECT_EQ(app->events().size(), 2u) << "both guide lines go out before the failure";
}

TEST_F(Dispatcher, GuideResolvesOnceTheInstallerHasStarted) {
    ReportPipe report(bin / "report");
    write_script(bin / "powershell.exe", "printf '%s\\0' \"$@\" > " + shell_quoted(report.path().string()) + "\n");
    ScopedPath path(bin.path());
    EXPECT_EQ(call("guide_wsl_install"), resolved(nullptr));
    auto args = report.read_all();
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(args);
    EXPECT_EQ(split_nul_fields(*args)[0], "-Command");
    EXPECT_EQ(app->events().size(), 2u);
}

TEST_F(Dispatcher, ServesOnlyTheTrustedOrigins) {
    const std::vector<std::string> trusted{
        std::string(PRODUCTION_DASHBOARD_URL),
        std::string(PRODUCTION_DASHBOARD_URL) + "/",
        DASHBOARD_PAGE,
        std::string(STAGING_DASHBOARD_URL) + "/settings",
        "http://localhost:3000",
        "http://localhost:3000/dev?x=1#y",
        LOCAL_PAGE,
    };
    // Host and scheme are taken from the constant itself, so the near misses below stay near
    // misses if the dashboard address changes.
    const auto production = context::parse_url(PRODUCTION_DASHBOARD_URL);
    ASSERT_TRUE(production);
    const std::string production_host = production->host;
    const std::string other_scheme = production->scheme == "https" ? "http" : "https";
    const std::vector<std::string> refused{
        "https://elsewhere.example/",
        other_scheme + "://" + production_host + "/",
        std::string(PRODUCTION_DASHBOARD_URL) + ":8443/",   // another port
        std::string(PRODUCTION_DASHBOARD_URL) + ".evil.example/",
        "https://" + production_host + "@evil.example/",    // the host is evil.example
        "https://evil.example/" + production_host,
        "http://localhost:3001/",
        "https://localhost:3000/",
        "http://127.0.0.1:3000/",
        "http://localhost/",
        "about:blank",
        "data:text/html,hi",
        "file:///tmp/page.html",
        "",
    };
    for (const auto& page : trusted) {
        // The predicate and a real call are checked side by side, so the two cannot drift apart
        // unnoticed.
        EXPECT_TRUE(is_trusted_page(page)) << page;
        EXPECT_EQ(call("get_staging_mode", json::object(), page), resolved(false)) << page;
    }
    for (const auto& page : refused) {
        EXPECT_FALSE(is_trusted_page(page)) << page;
        // Both commands tried here leave a trace if they run, a settings file or events, and that
        // is what the two checks after the loop look for.
        EXPECT_EQ(call("set_staging_mode", {{"enabled", true}}, page),
                  rejected("Command set_staging_mode not allowed by ACL"))
            << page;
        EXPECT_EQ(call("guide_wsl_install", json::object(), page),
                  rejected("Command guide_wsl_install not allowed by ACL"))
            << page;
    }
    EXPECT_FALSE(std::filesystem::exists(settings_file())) << "a refused call must run nothing";
    EXPECT_TRUE(app->events().empty()) << "a refused guide must tell the page nothing";
}

// --- inline and task commands, on a table of the test's own ---

struct Call {
    desktop::Invocation invocation;
    // Shared so that a test can poll it, wait on it and read it, with the value still there after
    // get().
    std::shared_future<Settlement> answer;
};

// Builds an invocation that needs no running application: whatever the command tells its responder
// ends up in the returned future.
Call make_call(std::string command, json args, std::string page = DASHBOARD_PAGE) {
    // A promise cannot be copied, but a lambda holding it through a shared pointer can, and the
    // promise lives as long as the last copy of that lambda.
    auto promise = std::make_shared<std::promise<Settlement>>();
    auto answer = promise->get_future().share();
    // set_value throws when called a second time, so a command has to answer exactly once.
    desktop::Responder responder([promise](bool ok, json value) { promise->set_value({ok, std::move(value)}); });
    return {desktop::Invocation{std::move(command), std::move(args), std::move(page), "main", recording_handle(),
                                std::move(responder)},
            answer};
}

TEST(DispatchTasks, ATaskAnswersAfterTheDispatcherReturnedFromAnotherThread) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<std::thread::id> ran_on;
    CommandTable table{{"slow", TaskBody([&](desktop::Invocation call) -> boost::asio::awaitable<Answer> {
                            ran_on.set_value(std::this_thread::get_id());
                            // This blocks the thread that runs the task instead of suspending the
                            // coroutine. The limit turns a hang into the answer "stuck".
                            if (released.wait_for(30s) != std::future_status::ready) co_return std::unexpected("stuck");
                            auto text = argument<std::string>(call, "text");
                            if (!text) co_return std::unexpected(text.error());
                            co_return json(*text + "!");
                        })}};

    auto c = make_call("slow", {{"text", "done"}});
    ASSERT_TRUE(dispatch(table, c.invocation));
    // No race here: the task cannot answer before release is set on the next line, so a zero wait
    // has to time out.
    EXPECT_EQ(c.answer.wait_for(0s), std::future_status::timeout) << "the dispatcher must not wait for a task";
    release.set_value();
    ASSERT_EQ(c.answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(c.answer.get(), resolved("done!"));
    // The task stored its thread id before it answered, so this get() does not block.
    EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
}

TEST(DispatchTasks, ATaskRejectsABadArgumentAfterTheDispatcherReturned) {
    std::atomic<int> worked{0};
    CommandTable table{{"task", TaskBody([&](desktop::Invocation call) -> boost::asio::awaitable<Answer> {
                            auto password = argument<std::string>(call, "password");
                            if (!password) co_return std::unexpected(password.error());
                            // Counts only runs that got past the argument check.
                            ++worked;
                            co_return nullptr;
                        })}};
    auto c = make_call("task", {{"password", 42}});
    // True although the argument is bad: the task reads it later, so the dispatcher has only taken
    // the call on.
    ASSERT_TRUE(dispatch(table, c.invocation));
    ASSERT_EQ(c.answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(c.answer.get(), rejected("invalid args `password` for command `task`: invalid type: number, expected a string"));
    EXPECT_EQ(worked, 0);
}

TEST(DispatchTasks, ATaskThatFailsOutrightStillAnswersThePage) {
    CommandTable table{{"task", TaskBody([](desktop::Invocation) -> boost::asio::awaitable<Answer> {
                            throw std::runtime_error("no app data dir");
                            // Never reached, but it makes the lambda a coroutine. Without it the
                            // exception would leave the plain function call itself rather than the
                            // running task.
                            co_return nullptr;
                        })}};
    auto c = make_call("task", json::object());
    ASSERT_TRUE(dispatch(table, c.invocation));
    ASSERT_EQ(c.answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(c.answer.get(), rejected("no app data dir"));
}

TEST(DispatchTasks, TwoCallsOfOneTaskRunSideBySide) {
    // Each task waits until both have started: run one after the other, the
    // first would give up waiting and answer "alone".
    std::atomic<int> started{0};
    std::promise<void> both;
    auto both_started = both.get_future().share();
    CommandTable table{{"pair", TaskBody([&](desktop::Invocation call) -> boost::asio::awaitable<Answer> {
                            // The atomic increment lets exactly one of the two tasks see 2, so the
                            // promise is set once.
                            if (++started == 2) both.set_value();
                            if (both_started.wait_for(30s) != std::future_status::ready) co_return std::unexpected("alone");
                            // Each task returns its own number, so swapped answers would show.
                            co_return call.args["n"];
                        })}};
    auto first = make_call("pair", {{"n", 1}});
    auto second = make_call("pair", {{"n", 2}});
    // Both calls go out before either answer is awaited; waiting for the first in between would
    // leave it without its partner.
    ASSERT_TRUE(dispatch(table, first.invocation));
    ASSERT_TRUE(dispatch(table, second.invocation));
    // Longer than the 30 seconds inside the task, so tasks that ran in turn would show up as the
    // answer "alone" and not as a bare timeout.
    ASSERT_EQ(first.answer.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(second.answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(first.answer.get(), resolved(1));
    EXPECT_EQ(second.answer.get(), resolved(2));
}

TEST(DispatchTasks, AnUntrustedPageGetsNoTask) {
    std::atomic<int> ran{0};
    CommandTable table{{"task", TaskBody([&](desktop::Invocation) -> boost::asio::awaitable<Answer> {
                            ++ran;
                            co_return nullptr;
                        })}};
    auto c = make_call("task", json::object(), "https://elsewhere.example/");
    // A refusal counts as handled, so the result is true even though the task is not started.
    ASSERT_TRUE(dispatch(table, c.invocation));
    ASSERT_EQ(c.answer.wait_for(0s), std::future_status::ready) << "refused before the dispatcher returns";
    EXPECT_EQ(c.answer.get(), rejected("Command task not allowed by ACL"));
    EXPECT_EQ(ran, 0);
}

TEST(DispatchTasks, TheProgramsTableHoldsItsCommandsOnce) {
    std::vector<std::string> names;
    for (const auto& c : desktop_commands()) names.push_back(c.name);
    // adjacent_find compares neighbours only, so duplicates are found on a sorted copy.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a name twice";
    // Checks presence only: a command added to the table does not fail this test, and is covered
    // by it only once its name is listed here.
    for (auto name : {"get_staging_mode", "set_staging_mode", "get_wsl_distro", "set_wsl_distro", "get_vemlar_version",
                      "is_vemlar_installed", "get_wsl_distros", "check_wsl_installed", "guide_wsl_install"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    for (auto name : {"install_vemlar_wsl", "install_vemlar", "install_vemlar_beta", "update_vemlar_beta"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

// The install commands read their argument in the task; a bad one is refused
// there, before anything is downloaded or installed.
TEST_F(Dispatcher, InstallCommandsRefuseBadArgumentsFromTheirTask) {
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    // A missing key and a null value give different reasons. In the last case the unneeded
    // "distro" is passed over, and the missing password is what gets reported.
    const std::vector<Case> cases{
        {"install_vemlar_wsl", json::object(),
         "invalid args `distro` for command `install_vemlar_wsl`: missing required key distro"},
        {"install_vemlar_wsl", {{"distro", nullptr}},
         "invalid args `distro` for command `install_vemlar_wsl`: invalid type: null, expected a string"},
        {"install_vemlar", {{"password", 42}},
         "invalid args `password` for command `install_vemlar`: invalid type: number, expected a string"},
        {"install_vemlar_beta", {{"distro", "x"}},
         "invalid args `password` for command `install_vemlar_beta`: missing required key password"},
    };
    for (const auto& c : cases) {
        // Goes to the application directly, because call() demands an answer before invoke returns
        // and these come later from a task.
        auto answer = app->invoke("main", DASHBOARD_PAGE, c.command, c.args);
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << c.command;
        EXPECT_EQ(answer.get(), rejected(c.error));
    }
    EXPECT_TRUE(app->events().empty());
}

}  // namespace
}  // namespace vemlar::app
