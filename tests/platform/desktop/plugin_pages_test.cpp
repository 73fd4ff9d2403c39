// The plugins' page API in a real GTK window. Link clicks: the opener's page
// script takes over the clicks that would open a new window for web, mail and
// telephone links and hands them to the opener (a recording one here); every
// other click is left to the page. The updater: check() gives an update
// object whose download streams its progress to the page.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/access_tables.hpp"
#include "context/deployment.hpp"
#include "desktop/page_api.hpp"
#include "desktop/plugins/opener/system_opener.hpp"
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

class RecordingOpener : public opener::SystemOpener {
public:
    std::expected<void, std::string> open_url(const std::string& url) override {
        std::lock_guard g(lock_);
        opened.push_back(url);
        return {};
    }
    std::expected<void, std::string> reveal(const std::filesystem::path&) override {
        return std::unexpected("not in this test");
    }
    std::vector<std::string> opened;

private:
    std::mutex lock_;
};

struct Click {
    int button;
    bool ctrl, shift, meta, alt;
    std::string target;
    std::string url;
    bool page_handles;  // the page's own handler cancels it first
};

std::string url_for(std::string_view scheme, std::size_t n) {
    if (scheme == "mailto") return fmt::format("mailto:case{}@example.com", n);
    if (scheme == "tel") return fmt::format("tel:+4100{}", n);
    return fmt::format("{}://example.com/case/{}", scheme, n);
}

// The rule a user relies on, written out once for the whole table.
bool handed_over(const Click& c) {
    const bool new_window = c.target == "_blank" || c.target == "_BLANK" || c.ctrl || c.shift;
    const bool scheme = c.url.starts_with("http://") || c.url.starts_with("https://") ||
                        c.url.starts_with("mailto:") || c.url.starts_with("tel:");
    return c.button == 0 && !c.meta && !c.alt && !c.page_handles && new_window && scheme;
}

// Clicks every case's link (or an element inside it) and reports, per case,
// whether the default action was cancelled by the time the click reached the
// page's last listener, which then keeps the page where it is.
constexpr std::string_view PAGE = R"HTML(<!DOCTYPE html><html><body><script>
  var cases = %CASES%;
  var prevented = [];
  window.addEventListener('click', function (e) { prevented.push(e.defaultPrevented); e.preventDefault(); });
  cases.forEach(function (c, i) {
    var a = document.createElement('a');
    a.href = c.url;
    if (c.target) a.target = c.target;
    var inner = document.createElement('span');
    inner.textContent = 'link ' + i;
    a.appendChild(inner);
    if (c.page_handles) a.addEventListener('click', function (e) { e.preventDefault(); });
    document.body.appendChild(a);
    (i % 2 ? inner : a).dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: c.button,
      ctrlKey: c.ctrl, shiftKey: c.shift, metaKey: c.meta, altKey: c.alt }));
  });
  var bare = document.createElement('a');
  bare.target = '_blank';
  document.body.appendChild(bare);
  bare.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
  window.__VEMLAR__.invoke('report', { prevented: prevented });
</script></body></html>)HTML";

TEST(LinkClicks, OnlyNewWindowClicksOnWebMailAndTelephoneLinksGoToTheOpener) {
    std::vector<Click> cases;
    struct Keys {
        bool ctrl, shift, meta, alt;
    };
    const Keys keys[] = {{false, false, false, false}, {true, false, false, false}, {false, true, false, false},
                         {false, false, true, false},  {false, false, false, true}, {true, false, false, true},
                         {true, true, false, false}};
    for (const auto& k : keys)
        for (std::string target : {"", "_blank", "_self", "_BLANK"})
            for (std::string scheme : {"http", "https", "mailto", "tel", "ftp", "file"})
                cases.push_back({0, k.ctrl, k.shift, k.meta, k.alt, target, url_for(scheme, cases.size()), false});
    // Not the primary button, or already handled by the page.
    cases.push_back({1, false, false, false, false, "_blank", url_for("https", cases.size()), false});
    cases.push_back({2, true, false, false, false, "", url_for("https", cases.size()), false});
    cases.push_back({0, false, false, false, false, "_blank", url_for("https", cases.size()), true});
    cases.push_back({0, true, false, false, false, "", url_for("http", cases.size()), true});

    json table = json::array();
    for (const auto& c : cases)
        table.push_back({{"button", c.button}, {"ctrl", c.ctrl}, {"shift", c.shift}, {"meta", c.meta},
                         {"alt", c.alt}, {"target", c.target}, {"url", c.url}, {"page_handles", c.page_handles}});
    std::string page(PAGE);
    page.replace(page.find("%CASES%"), 7, table.dump());

    auto recorder = std::make_shared<RecordingOpener>();
    opener::use_system_opener(recorder);
    const AccessTables tables = *context::build_access_tables({PRODUCTION_DASHBOARD_URL, STAGING_DASHBOARD_URL});
    AppConfig config;
    config.identifier = "com.example.link-clicks";
    config.access = &tables;
    for (auto script : page_api_scripts()) config.page_api_scripts.emplace_back(script);
    config.assets = [page](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
        if (key != "/links.html") return std::nullopt;
        return std::vector<std::uint8_t>(page.begin(), page.end());
    };
    json reported;
    Builder builder;
    builder.setup([](const AppHandle& app) -> std::expected<void, std::string> {
        WindowSpec spec;
        spec.label = "main";
        spec.content = AppPage{"links.html"};
        spec.title = "links";
        auto made = app.build_window(spec);
        if (!made) return std::unexpected(made.error());
        return {};
    });
    builder.invoke_handler([&](Invocation& call) {
        if (call.command != "report") return false;
        reported = call.args["prevented"];
        call.responder.resolve(nullptr);
        call.app.exit(0);
        return true;
    });
    auto run = test_support::run_gtk_for_test(std::move(builder), std::move(config));
    opener::use_system_opener(opener::freedesktop_opener());
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(*run, 0);

    std::vector<std::string> expected;
    json expected_prevented = json::array();
    for (const auto& c : cases) {
        if (handed_over(c)) expected.push_back(c.url);
        // The page's own cancel shows as well, handed over or not.
        expected_prevented.push_back(handed_over(c) || c.page_handles);
    }
    expected_prevented.push_back(false);  // a link without an address stays the page's
    ASSERT_EQ(reported.size(), expected_prevented.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(reported[i], expected_prevented[i]) << table[i];
    EXPECT_EQ(reported.back(), false);
    EXPECT_EQ(recorder->opened, expected);
    EXPECT_GE(expected.size(), 20u);
}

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
    server.on("/package", ts::Reply{"200 OK", {"Content-Length: 3000"}, {package.substr(0, 1000), package.substr(1000)}});

    const AccessTables tables = *context::build_access_tables({PRODUCTION_DASHBOARD_URL, STAGING_DASHBOARD_URL});
    AppConfig config;
    config.identifier = "com.example.updater-page";
    config.info = {"Vemlar", "0.8.1", "tgz"};
    config.access = &tables;
    config.plugins.settings["updater"] = {{"endpoints", {server.origin() + "/latest.json"}},
                                          {"pubkey", key.public_base64()}};
    for (auto script : page_api_scripts()) config.page_api_scripts.emplace_back(script);
    config.assets = [](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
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
    ts::remove_tree(folder);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(*run, 0);

    ASSERT_FALSE(reported.contains("error")) << reported;
    EXPECT_EQ(reported["value"], nullptr);
    EXPECT_EQ(reported["version"], "0.9.0");
    EXPECT_EQ(reported["currentVersion"], "0.8.1");
    EXPECT_EQ(reported["members"], json({"function", "function", "function", "function", "function", "function"}));
    const json& events = reported["events"];
    ASSERT_GE(events.size(), 3u) << events;
    EXPECT_EQ(events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", 3000}}}}));
    EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
    std::size_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) received += events[i]["data"]["chunkLength"].get<std::size_t>();
    EXPECT_EQ(received, 3000u);
    EXPECT_NE(reported["installed"].get<std::string>().find("is not inside a portable program folder"),
              std::string::npos)
        << reported["installed"];
    ASSERT_FALSE(reported["again"].empty());
    EXPECT_EQ(reported["again"].front(), "Started") << "the package was fetched again before the install";
}

}  // namespace
