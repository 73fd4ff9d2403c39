// The program's windows for real (run under xvfb-run): the splash page from
// the embedded assets, the dashboard page script confined to the dashboard's
// origin, and the program itself starting up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <regex>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/context_thread.hpp"
#include "app/desktop_config.hpp"
#include "app/port_choice.hpp"
#include "app/setup.hpp"
#include "desktop/runtime.hpp"
#include "platform/desktop/gtk_run.hpp"
#include "platform/desktop/page_server.hpp"

extern char** environ;

using namespace vemlar;
using namespace vemlar::app;
using nlohmann::json;
namespace asio = boost::asio;

namespace {

constexpr std::string_view TOKEN = "Q7wErTy8uIoP9aSdFg0hJkL1zXcVbN2m";
constexpr std::uint16_t PORT = 51050;

desktop::AppConfig program_config() { return desktop_config(obtain_app_context(context::EMBEDDED_ASSETS)); }

boost::asio::awaitable<void> idle_server() { co_return; }

ServerStart fake_server(int& starts) {
    return [&starts](desktop::AppHandle, std::string, std::uint16_t) {
        ++starts;
        return idle_server();
    };
}

// The visible toplevel titled "Vemlar", if any.
GtkWidget* visible_vemlar_window() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        auto* w = GTK_WIDGET(l->data);
        if (gtk_widget_get_visible(w) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(w)), "Vemlar") == 0) found = w;
    }
    g_list_free(all);
    return found;
}

// What the screen shows of the window's central 400 by 400 pixels.
struct Sight {
    int dark = 0, blue = 0, red = 0;  // logo background, logo letter, load-error text
    bool white_corners = false;
};

std::optional<Sight> look_at(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk) return std::nullopt;
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    GdkWindow* root = gdk_get_default_root_window();
    int cx = x + gdk_window_get_width(gdk) / 2, cy = y + gdk_window_get_height(gdk) / 2;
    int left = std::max(0, cx - 200), top = std::max(0, cy - 200);
    int width = std::min(gdk_window_get_width(root), cx + 200) - left;
    int height = std::min(gdk_window_get_height(root), cy + 200) - top;
    if (width <= 0 || height <= 0) return std::nullopt;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, left, top, width, height);
    if (!shot) return std::nullopt;
    Sight sight;
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    auto at = [&](int i, int j) { return px + j * stride + i * channels; };
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i) {
            auto p = at(i, j);
            int r = p[0], g = p[1], b = p[2];
            if (r < 40 && g < 40 && b < 40) ++sight.dark;
            if (b > 150 && b > r + 40) ++sight.blue;
            if (r > 170 && g < 90 && b < 90) ++sight.red;
        }
    sight.white_corners = true;
    for (auto [i, j] : {std::pair{0, 0}, {width - 1, 0}, {0, height - 1}, {width - 1, height - 1}}) {
        auto p = at(i, j);
        if (p[0] < 250 || p[1] < 250 || p[2] < 250) sight.white_corners = false;
    }
    g_object_unref(shot);
    return sight;
}

// Runs `tick` on the UI thread every `ms` until it returns false; returns the source to remove.
guint every(guint ms, std::function<bool()> tick) {
    using Tick = std::function<bool()>;
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms, [](gpointer data) -> gboolean { return (*static_cast<Tick*>(data))(); },
        new Tick(std::move(tick)), [](gpointer data) { delete static_cast<Tick*>(data); });
}

struct Report {
    std::string page_url;
    json args;
    bool splash_open;
};

}  // namespace

TEST(ProgramWindows, SplashRendersFromTheEmbeddedAssetsAndRevealsTheLoadErrorAfterTheWatchdog) {
    // A dashboard that accepts connections and never answers: its page never finishes loading.
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    SetupOptions options;
    options.production_origin = fmt::format("http://127.0.0.1:{}", silent.local_endpoint().port());
    // The setup's own watchdog stays asleep; the test fires one itself once it has
    // seen the painted splash, so a slow first paint cannot race the timer.
    options.splash_timeout = std::chrono::hours(1);

    int starts = 0;
    std::optional<Sight> before, after;
    auto ticks = std::make_shared<guint>(0);
    desktop::Builder builder;
    builder.setup([&](const desktop::AppHandle& app) -> std::expected<void, std::string> {
        // Look at the screen at every tick until the splash shows its logo,
        // then until the load-error line has appeared.
        *ticks = every(100, [&, app] {
            GtkWidget* splash = visible_vemlar_window();
            auto sight = splash ? look_at(splash) : std::nullopt;
            // An unpainted window is all black: wait for the white page with the logo.
            if (!sight || !sight->white_corners || sight->blue < 300 || sight->dark < 2000) return true;
            if (!before) {
                before = sight;
                desktop::Runtime::shared().spawn(splash_timeout_task(app, std::chrono::milliseconds(0)));
            }
            if (sight->red < 50) return true;
            after = sight;
            *ticks = 0;
            app.exit(0);
            return false;
        });
        return setup_app(app, {std::string(TOKEN), std::string(TOKEN), PORT}, fake_server(starts), options);
    });
    auto run = test_support::run_gtk_for_test(std::move(builder), program_config());
    if (*ticks) g_source_remove(*ticks);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(*run, 0);
    EXPECT_EQ(starts, 1);
    ASSERT_TRUE(before);
    EXPECT_LT(before->red, 50) << "the load-error line is hidden at first";
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->white_corners);
    EXPECT_GT(after->blue, 300);
    EXPECT_GT(after->dark, 2000);
    EXPECT_GE(after->red, 50);
}

TEST(ProgramWindows, OnlyPagesOfTheDashboardOriginGetThePageGlobals) {
    // A is the chosen dashboard origin; B is the same host on another port;
    // "localhost" is another host on A's port. Each page reports, then moves on.
    const std::string globals =
        "{tauri: window.__IS_TAURI__ === undefined ? 'absent' : window.__IS_TAURI__,"
        " secret: window.__TAURI_WS_SECRET__ === undefined ? 'absent' : window.__TAURI_WS_SECRET__,"
        " url: window.__TAURI_WS_URL__ === undefined ? 'absent' : window.__TAURI_WS_URL__}";
    auto page = [](std::string script) {
        return fmt::format("<!DOCTYPE html><html><head><script>{}</script></head><body>page</body></html>", script);
    };
    test_support::PageServer b({{"/", page(fmt::format(
                                          "window.__VEMLAR__.invoke('report', {}).then(() => location.href = "
                                          "new URLSearchParams(location.search).get('next'));",
                                          globals))}});
    test_support::PageServer a({
        {"/", page(fmt::format("window.__VEMLAR__.invoke('report', {}).then(() => location.href = '{}/?next=' + "
                               "encodeURIComponent('http://localhost:' + location.port + '/other'));",
                               globals, b.origin()))},
        {"/other", page(fmt::format("window.__VEMLAR__.invoke('report', {});", globals))},
    });
    SetupOptions options;
    options.production_origin = a.origin();

    int starts = 0;
    std::vector<Report> reports;
    bool main_visible_later = false;
    desktop::Builder builder;
    builder.setup([&](const desktop::AppHandle& app) {
        return setup_app(app, {std::string(TOKEN), std::string(TOKEN), PORT}, fake_server(starts), options);
    });
    builder.invoke_handler([&](desktop::Invocation& call) {
        if (call.command != "report") return false;
        reports.push_back({call.page_url, call.args, call.app.get_window("splashscreen").has_value()});
        if (reports.size() == 2) main_visible_later = visible_vemlar_window() != nullptr;
        call.responder.resolve(nullptr);
        if (reports.size() == 3) call.app.exit(0);
        return true;
    });
    auto run = test_support::run_gtk_for_test(std::move(builder), program_config());
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(*run, 0);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].page_url, a.origin() + "/");
    EXPECT_EQ(reports[0].args, (json{{"tauri", true}, {"secret", TOKEN}, {"url", "ws://localhost:51050"}}));
    EXPECT_TRUE(reports[0].splash_open) << "the splash stays until the dashboard has finished loading";
    json none{{"tauri", "absent"}, {"secret", "absent"}, {"url", "absent"}};
    EXPECT_TRUE(reports[1].page_url.starts_with(b.origin() + "/?next="));
    EXPECT_EQ(reports[1].args, none);
    EXPECT_FALSE(reports[1].splash_open);
    EXPECT_TRUE(main_visible_later);
    EXPECT_EQ(reports[2].page_url, fmt::format("http://localhost:{}/other", a.port()));
    EXPECT_EQ(reports[2].args, none);
}

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1, err = -1;
};

Child spawn_program() {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    char* argv[] = {const_cast<char*>(VEMLAR_DESKTOP_BIN), nullptr};
    Child child;
    EXPECT_EQ(posix_spawn(&child.pid, VEMLAR_DESKTOP_BIN, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    child.out = out[0];
    child.err = err[0];
    return child;
}

struct Output {
    std::string out, err;
};

// Reads both of the child's pipes at once until `done` holds for what has come,
// both streams end, or `limit` passes. Reading only one would leave the program
// blocked on a full pipe at the other, and the test waiting on it.
Output read_until(const Child& child, const std::function<bool(const Output&)>& done, std::chrono::seconds limit) {
    Output got;
    int fds[2] = {child.out, child.err};
    std::string* into[2] = {&got.out, &got.err};
    auto deadline = std::chrono::steady_clock::now() + limit;
    while ((fds[0] >= 0 || fds[1] >= 0) && !done(got)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};  // a negative descriptor is skipped
        if (left.count() <= 0 || ::poll(p, 2, int(left.count())) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (p[i].revents == 0) continue;
            char buffer[4096];
            auto n = ::read(fds[i], buffer, sizeof buffer);
            if (n <= 0) fds[i] = -1;
            else into[i]->append(buffer, std::size_t(n));
        }
    }
    return got;
}

bool never(const Output&) { return false; }

// The child's exit status once it ends within `limit`; otherwise it is killed
// and there is none, so a program that runs on fails the test instead of holding it.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
    // Debian's glibc declares pidfd_open without C linkage for C++.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd p{exited, POLLIN, 0};
    int ready;
    do ready = ::poll(&p, 1, int(std::chrono::milliseconds(limit).count()));
    while (ready < 0 && errno == EINTR);
    if (exited >= 0) ::close(exited);
    if (ready != 1) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (ready != 1) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace

// One test, so that the desktop ports it occupies never meet the program's own server.
TEST(Program, StartsItsServerOnACandidatePortOrEndsWith101WhenNoneIsFree) {
    test_support::ScopedHome home;
    {
        Child child = spawn_program();
        auto [out, err] = read_until(
            child, [](const Output& got) { return got.out.find('\n') != std::string::npos; }, std::chrono::seconds(60));
        ::kill(child.pid, SIGTERM);
        auto rest = read_until(child, never, std::chrono::seconds(10));
        EXPECT_EQ(wait_exit(child.pid, std::chrono::seconds(60)), -SIGTERM);
        out += rest.out;
        err += rest.err;
        ::close(child.out);
        ::close(child.err);
        auto listening = out.find("listening on localhost:");
        ASSERT_NE(listening, std::string::npos) << out << err;
        int port = std::stoi(out.substr(listening + 23));
        EXPECT_NE(std::find(DESKTOP_PORT_CANDIDATES.begin(), DESKTOP_PORT_CANDIDATES.end(), port),
                  DESKTOP_PORT_CANDIDATES.end());
        // The access token (32 letters and digits) is never written out.
        EXPECT_FALSE(std::regex_search(out + err, std::regex("[A-Za-z0-9]{32}"))) << out << err;
    }
    {
        asio::io_context io;
        std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> held;
        for (auto port : DESKTOP_PORT_CANDIDATES)
            for (const auto& entry : asio::ip::tcp::resolver(io).resolve("localhost", std::to_string(port))) {
                boost::system::error_code ec;
                auto listener = std::make_unique<asio::ip::tcp::acceptor>(io);
                listener->open(entry.endpoint().protocol(), ec);
                // As the program binds: a connection of an earlier run still
                // closing on the port (TIME_WAIT) must not leave it to the program.
                if (!ec) listener->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
                if (!ec) listener->bind(entry.endpoint(), ec);
                if (!ec) listener->listen(8, ec);
                if (!ec) held.push_back(std::move(listener));
            }
        for (auto port : DESKTOP_PORT_CANDIDATES) ASSERT_FALSE(port_binds("localhost", port)) << port << " is not held";
        Child child = spawn_program();
        auto err = read_until(child, never, std::chrono::seconds(60)).err;
        EXPECT_EQ(wait_exit(child.pid, std::chrono::seconds(60)), 101);
        EXPECT_EQ(err, "no free port available in desktop candidate set\n");
        ::close(child.out);
        ::close(child.err);
    }
}
