// The plugins' page API in a real GTK window. The updater: check() gives an
// update object whose download streams its progress to the page.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/access_tables.hpp"
#include "context/deployment.hpp"
#include "desktop/page_api.hpp"
#include "platform/desktop/gtk_run.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/minisign_tool.hpp"
#include "support/scoped_env.hpp"
#include "updater/release.hpp"

using namespace vemlar;
using namespace vemlar::desktop;
using nlohmann::json;

namespace {

// download() runs first and its events are collected; a missing value is sent as the word
// 'undefined', since JSON would drop the key. downloadAndInstall() follows on the same update
// object and its rejection is kept as text, so the expected refusal still ends in a report. A
// failure before that is sent as error, which ends the run as well.
constexpr std::string_view UPDATE_PAGE = R"HTML(<!DOCTYPE html><html><body><script>
  var api = window.__VEMLAR__;
  var events = [];
  api.updater.check().then(function (update) {
    return update.download(function (e) { events.push(e); }).then(function (value) {
      var result = { value: value === undefined ? 'undefined' : value, version: update.version,
               currentVersion: update.currentVersion, events: events,
               members: [typeof update.install, typeof update.downloadAndInstall, typeof api.opener.openUrl,
                         typeof api.opener.revealItemInDir, typeof api.process.exit, typeof api.process.relaunch] };
      // This test program lies in no program folder of its own: the install is refused.
      var again = [];
      return update.downloadAndInstall(function (e) { again.push(e.event); }).then(function () {
        result.installed = 'installed';
        return result;
      }, function (error) {
        result.installed = String(error);
        result.again = again;
        return result;
      });
    });
  }).then(function (r) { api.invoke('report', r); }, function (e) { api.invoke('report', { error: String(e) }); });
</script></body></html>)HTML";

TEST(UpdaterPageApi, CheckGivesAnUpdateWhoseDownloadReportsStartedProgressAndFinished) {
    namespace ts = test_support;
    const std::filesystem::path folder = ts::make_temp_dir("vemlar-updater-page-");
    const ts::MinisignKey key = ts::MinisignKey::make(folder);
    const std::string package(3000, 'p');
    ts::write_file(folder / "package", package);
    ts::HttpServer server;
    // The manifest's platform key is built from this build's arch and the same tgz kind that
    // config.info names, so that the check finds an entry for this build.
    const std::string entry = "linux-" + updater::Target::this_build("tgz").arch + "-tgz";
    server.on("/latest.json",
              ts::Reply{"200 OK",
                        {},
                        {json{{"version", "0.9.0"},
                              {"platforms",
                               {{entry,
                                 {{"url", server.origin() + "/package"},
                                  {"signature", ts::base64(key.sign(folder / "package"))}}}}}}
                             .dump()}});
    // Sent in two parts, 1000 and 2000 bytes, under one stated length of 3000, which is the
    // contentLength the Started event has to carry.
    server.on("/package", ts::Reply{"200 OK", {"Content-Length: 3000"}, {package.substr(0, 1000), package.substr(1000)}});

    const AccessTables tables = *context::build_access_tables({PRODUCTION_DASHBOARD_URL, STAGING_DASHBOARD_URL});
    AppConfig config;
    config.identifier = "com.example.updater-page";
    config.info = {"Vemlar", "0.8.1", "tgz"};
    // Holds a pointer to the local tables, which therefore must outlive the run.
    config.access = &tables;
    config.plugins.settings["updater"] = {{"endpoints", {server.origin() + "/latest.json"}},
                                          {"pubkey", key.public_base64()}};
    for (auto script : page_api_scripts()) config.page_api_scripts.emplace_back(script);
    config.assets = [](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
        // The window is given update.html, while the lookup here expects the path with a leading
        // slash.
        if (key != "/update.html") return std::nullopt;
        return std::vector<std::uint8_t>(UPDATE_PAGE.begin(), UPDATE_PAGE.end());
    };
    json reported;
    Builder builder;
    builder.setup([](const AppHandle& app) -> std::expected<void, std::string> {
        WindowSpec spec;
        spec.label = "main";
        spec.content = AppPage{"update.html"};
        spec.title = "update";
        auto made = app.build_window(spec);
        if (!made) return std::unexpected(made.error());
        return {};
    });
    builder.invoke_handler([&](Invocation& call) {
        if (call.command != "report") return false;
        reported = call.args;
        call.responder.resolve(nullptr);
        call.app.exit(0);
        return true;
    });
    auto run = test_support::run_gtk_for_test(std::move(builder), std::move(config));
    // Done before the assertions, which return from the test on failure and would leave the folder
    // behind.
    ts::remove_tree(folder);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(*run, 0);

    ASSERT_FALSE(reported.contains("error")) << reported;
    // This is a real null from the page; an undefined result would have arrived as the word
    // 'undefined'.
    EXPECT_EQ(reported["value"], nullptr);
    EXPECT_EQ(reported["version"], "0.9.0");
    EXPECT_EQ(reported["currentVersion"], "0.8.1");
    EXPECT_EQ(reported["members"], json({"function", "function", "function", "function", "function", "function"}));
    const json& events = reported["events"];
    // Started, at least one chunk and Finished. The number of chunks depends on how the bytes
    // arrive, so their sizes are added up instead.
    ASSERT_GE(events.size(), 3u) << events;
    EXPECT_EQ(events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", 3000}}}}));
    EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
    std::size_t received = 0;
    // Skips the first and last event. With chunks of 1000 and 2000 there are four events, i takes
    // 1 and 2, and the sum is 3000.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) received += events[i]["data"]["chunkLength"].get<std::size_t>();
    EXPECT_EQ(received, 3000u);
    EXPECT_NE(reported["installed"].get<std::string>().find("is not inside a portable program folder"),
              std::string::npos)
        << reported["installed"];
    // Has to stop the test on failure, as front() may not be called on an empty array.
    ASSERT_FALSE(reported["again"].empty());
    EXPECT_EQ(reported["again"].front(), "Started") << "the package was fetched again before the install";
}

}  // namespace
