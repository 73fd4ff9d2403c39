#pragma once
// The setup hook: the splash window, the hidden main window on the dashboard
// with the page script, the splash watchdog and the local server's start;
// and the page-load handler that hands over from the splash to the dashboard.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/app_handle.hpp"

namespace vemlar::app {

inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view SPLASH_WINDOW = "splashscreen";
inline constexpr std::chrono::nanoseconds SPLASH_TIMEOUT = std::chrono::seconds(20);

// Reveals the splash page's hidden load-error line.
inline constexpr std::string_view LOAD_ERROR_SCRIPT =
    "\n"
    "                        (function() {\n"
    "                            var el = document.getElementById('load-error');\n"
    "                            if (el) el.style.display = 'block';\n"
    "                        })();\n"
    "                    ";

// What start-up hands the setup hook, by value.
struct SetupState {
    std::string page_token;    // for the page script
    std::string server_token;  // for the local server
    std::uint16_t port = 0;
};

// Starts the local server; the program passes the real one, tests a stand-in.
using ServerStart =
    std::function<boost::asio::awaitable<void>(desktop::AppHandle app, std::string access_token, std::uint16_t port)>;

struct SetupOptions {
    std::string production_origin;  // the deployment's dashboard origins by default
    std::string staging_origin;
    std::chrono::nanoseconds splash_timeout = SPLASH_TIMEOUT;
    SetupOptions();
};

// The script that hands the dashboard page the server's address and token.
std::string page_script(std::string_view access_token, std::uint16_t port);

// The staging origin only when `settings` holds `staging_mode` as the JSON value true.
const std::string& choose_dashboard_origin(const nlohmann::json& settings, const SetupOptions& options);

desktop::WindowSpec splash_window_spec();
desktop::WindowSpec main_window_spec(std::string url, std::string script, desktop::PageLoadHandler on_page_load);

// The setup hook; UI thread, once.
std::expected<void, std::string> setup_app(const desktop::AppHandle& app, SetupState state, ServerStart start_server,
                                           const SetupOptions& options = {});

// The main window's page-load handler: on every finished load, shows and
// focuses the main window and closes the splash window if it is still there.
void close_splash_on_page_load(const desktop::AppHandle& app, const desktop::Webview& webview,
                               desktop::PageLoadEvent kind);

// After `delay`, reveals the load-error line if the splash window is still open.
boost::asio::awaitable<void> splash_timeout_task(desktop::AppHandle app, std::chrono::nanoseconds delay = SPLASH_TIMEOUT);

}  // namespace vemlar::app
