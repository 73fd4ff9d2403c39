/*
 * Opens the splash window, then a hidden main window on the dashboard, and starts the server once
 * both exist. Two independent paths then deal with the splash: a finished page load closes it,
 * while the timer reveals its error line. Both find it by label when they run, so a timer that
 * fires after the load does nothing, and a load that finishes after the timer still brings up the
 * dashboard.
 */
#include "app/setup.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "context/deployment.hpp"
#include "context/parse.hpp"
#include "desktop/runtime.hpp"
#include "settings/settings.hpp"

namespace vemlar::app {

namespace asio = boost::asio;

SetupOptions::SetupOptions()
    : production_origin(PRODUCTION_DASHBOARD_URL), staging_origin(STAGING_DASHBOARD_URL) {}

std::string page_script(std::string_view access_token, std::uint16_t port) {
    return fmt::format("window.__IS_TAURI__=true;window.__TAURI_WS_SECRET__='{}';window.__TAURI_WS_URL__='ws://localhost:{}';",
                       access_token, port);
}

// The result refers into `options`, which must outlive it.
const std::string& choose_dashboard_origin(const nlohmann::json& settings, const SetupOptions& options) {
    return settings::staging_mode_on(settings) ? options.staging_origin : options.production_origin;
}

namespace {

desktop::WindowSpec window_spec(std::string_view label, desktop::WindowContent content) {
    desktop::WindowSpec spec;
    spec.label = std::string(label);
    spec.content = std::move(content);
    spec.title = "Vemlar";
    spec.inner_size = {1440, 900};
    spec.min_inner_size = desktop::LogicalSize{800, 600};
    return spec;
}

}  // namespace

desktop::WindowSpec splash_window_spec() {
    auto spec = window_spec(SPLASH_WINDOW, desktop::AppPage{"splashscreen.html"});
    spec.centered = true;
    return spec;
}

desktop::WindowSpec main_window_spec(std::string url, std::string script, desktop::PageLoadHandler on_page_load) {
    auto spec = window_spec(MAIN_WINDOW, desktop::ExternalUrl{std::move(url)});
    // Stays hidden until close_splash_on_page_load shows it on the first finished load.
    spec.visible = false;
    spec.initialization_script = std::move(script);
    spec.on_page_load = std::move(on_page_load);
    return spec;
}

std::expected<void, std::string> setup_app(const desktop::AppHandle& app, SetupState state, ServerStart start_server,
                                           const SetupOptions& options) {
    if (auto splash = app.build_window(splash_window_spec()); !splash) return std::unexpected(splash.error());
    std::string script = page_script(state.page_token, state.port);

    auto& runtime = desktop::Runtime::shared();
    // Started before the main window is built, so the delay also covers the time spent building
    // it.
    runtime.spawn(splash_timeout_task(app, options.splash_timeout));

    const std::string& origin = choose_dashboard_origin(settings::load_settings(app), options);
    // A fixed text that always parses; the window loads it in its written form.
    auto url = context::parse_url(origin);
    std::string main_url = url ? url->to_string() : origin;

    // Holds its own copy of the handle because page loads arrive after setup_app has returned.
    auto on_page_load = [app](const desktop::Webview& webview, desktop::PageLoadEvent kind, std::string_view) {
        close_splash_on_page_load(app, webview, kind);
    };
    if (auto main = app.build_window(main_window_spec(std::move(main_url), std::move(script), std::move(on_page_load)));
        !main)
        return std::unexpected(main.error());

    // Comes last: if either window fails to build, the function has already returned and no server
    // is started.
    runtime.spawn(start_server(app, std::move(state.server_token), state.port));
    return {};
}

void close_splash_on_page_load(const desktop::AppHandle& app, const desktop::Webview& webview,
                               desktop::PageLoadEvent kind) {
    if (kind != desktop::PageLoadEvent::Finished) return;
    (void)webview.show();
    (void)webview.set_focus();
    // Closed only after the main window has been asked to show, so the two overlap instead of
    // leaving a gap. On later loads the lookup finds no splash.
    if (auto splash = app.get_window(SPLASH_WINDOW)) (void)splash->close();
}

asio::awaitable<void> splash_timeout_task(desktop::AppHandle app, std::chrono::nanoseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    if (auto splash = app.get_window(SPLASH_WINDOW)) (void)splash->eval(std::string(LOAD_ERROR_SCRIPT));
}

}  // namespace vemlar::app
