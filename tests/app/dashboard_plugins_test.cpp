// The dashboard page in the program's real main window reaching the program's
// own local server through the page's HTTP client: the main socket gives the
// page its client id, and a fetch with the token creates a session.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/access_token.hpp"
#include "app/context_thread.hpp"
#include "app/desktop_config.hpp"
#include "app/port_choice.hpp"
#include "app/setup.hpp"
#include "context/access_tables.hpp"
#include "context/deployment.hpp"
#include "platform/desktop/gtk_run.hpp"
#include "platform/desktop/page_server.hpp"
#include "server/server.hpp"

using namespace vemlar;
using namespace vemlar::app;
using nlohmann::json;

namespace {

// The page waits for "server_ready" before it opens its main socket.
constexpr std::string_view DASHBOARD = R"JS(
  (async () => {
    const token = window.__TAURI_WS_SECRET__, base = window.__TAURI_WS_URL__;
    await window.__VEMLAR__.invoke('server_ready');
    const clientId = await new Promise((resolve, reject) => {
      const socket = new WebSocket(base + '/ws', [token]);
      socket.onmessage = e => { const m = JSON.parse(e.data); if (m.key === 'opened') resolve(m.data.clientId); };
      socket.onerror = () => reject('the main socket failed');
      window.mainSocket = socket;
    });
    const url = base.replace('ws://', 'http://') + '/session';
    const post = headers => window.__VEMLAR__.http.fetch(url, {
      method: 'POST', headers, body: JSON.stringify({clientId}),
    });
    const created = await post({'authorization': token, 'content-type': 'application/json'});
    const withoutToken = await post({'content-type': 'application/json'});
    window.__VEMLAR__.invoke('report', {
      status: created.status, type: created.headers.get('content-type'), body: await created.json(),
      url: created.url, refusedStatus: withoutToken.status, refusedBody: await withoutToken.text(),
      clientId,
    });
  })().catch(e => window.__VEMLAR__.invoke('report', {error: String(e)}));
)JS";

// The program's server, telling the UI thread whether it listens; the
// arguments live in the coroutine's own frame.
boost::asio::awaitable<void> serve_and_tell(desktop::AppHandle app, std::string access_token, std::uint16_t port,
                                            std::function<void(bool)> tell) {
    // Completes once listening has succeeded or failed; only that outcome is passed on, as a bool.
    auto bound = co_await server::start_listening(server::make_server_state(app, std::move(access_token)), port);
    // `tell` goes through run_on_ui because it changes the test's plain variables, which no lock
    // protects.
    app.run_on_ui([tell, ok = bool(bound)] { tell(ok); });
}

}  // namespace

// Setup starts the server while the window loads the page, and the two meet at "server_ready":
// whichever side comes first, the page goes on only after the server's outcome is known. The page
// then makes its requests and sends "report", which ends the run. The checks on the answers follow
// once the event loop has returned.
TEST(DashboardPlugins, TheDashboardCreatesASessionOnTheLocalServerThroughTheHttpClient) {
    auto port = choose_port(DESKTOP_PORT_CANDIDATES);
    ASSERT_TRUE(port) << port.error();
    test_support::PageServer dashboard(
        {{"/", fmt::format("<!DOCTYPE html><html><body><script>{}</script></body></html>", DASHBOARD)}});
    SetupOptions options;
    // The origin belongs to the page server just started, so the options and the access tables
    // have to be filled in after it.
    options.production_origin = dashboard.origin();

    // The program's own configuration, with its rules granted to this dashboard's origin.
    auto config = desktop_config(obtain_app_context(context::EMBEDDED_ASSETS));
    auto tables = context::build_access_tables({dashboard.origin(), STAGING_DASHBOARD_URL});
    ASSERT_TRUE(tables) << tables.error();
    // The configuration keeps only a pointer, so `tables` has to live until the run is over.
    config.access = &*tables;

    const std::string token = make_access_token();
    // Holds the page's "server_ready" call when it arrives before the server listens; the callback
    // below answers it later.
    std::optional<desktop::Responder> waiting;
    bool listening = false;
    json report;
    // Not a coroutine itself: it passes everything by value to serve_and_tell, so nothing in the
    // coroutine depends on this lambda's own captures.
    auto start_server = [&](desktop::AppHandle app, std::string access_token, std::uint16_t at) {
        return serve_and_tell(app, std::move(access_token), at, [&, app](bool ok) {
            // Set before the waiting call is resolved, so a later "server_ready" is answered at
            // once. After a failed start the waiting page is still released, and exit code 1 makes
            // the test fail.
            listening = ok;
            if (waiting) waiting->resolve(nullptr);
            if (!ok) app.exit(1);
        });
    };
    desktop::Builder builder;
    builder.setup([&](const desktop::AppHandle& app) {
        // One value fills both token places, since the secret the page sends has to match the one
        // the server expects.
        return setup_app(app, {token, token, *port}, start_server, options);
    });
    builder.invoke_handler([&](desktop::Invocation& call) {
        if (call.command == "server_ready") {
            // Either answer now or keep the responder; a call left with neither would stall the
            // page's script at its first await.
            if (listening) call.responder.resolve(nullptr);
            else waiting = call.responder;
            return true;
        }
        // False leaves any other command unclaimed by this handler.
        if (call.command != "report") return false;
        // Stored before the exit request, because the checks after the run read it.
        report = call.args;
        call.responder.resolve(nullptr);
        call.app.exit(0);
        return true;
    });
    // The handlers refer to locals of this test, which stay alive because the call returns only
    // when the application has ended.
    auto run = test_support::run_gtk_for_test(std::move(builder), std::move(config));
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(*run, 0) << report;
    // A script failure also arrives through "report" and exits with 0, so the exit code alone
    // would not reveal it.
    ASSERT_FALSE(report.contains("error")) << report;
    EXPECT_EQ(report["status"], 200);
    EXPECT_EQ(report["type"], "application/json");
    ASSERT_TRUE(report["body"].is_object()) << report;
    // The session answer holds "sessionId" and no other member.
    EXPECT_EQ(report["body"].size(), 1u) << report;
    EXPECT_EQ(report["body"]["sessionId"].get<std::string>().size(), 36u) << report;
    EXPECT_EQ(report["url"], fmt::format("http://localhost:{}/session", *port));
    // The second request differs only in its missing authorization header, so the refusal is due
    // to the token.
    EXPECT_EQ(report["refusedStatus"], 401);
    EXPECT_EQ(report["clientId"].get<std::string>().size(), 36u);
}
