// Start-up figures, measured by hand under a display (xvfb-run -a):
//   startup_bench [runs]
// Each run starts this program anew as the desktop program would start
// (token, port, context thread, windows, local server) and reports, from the
// moment before the process was spawned: the splash painted on screen, the
// main window's first finished load of a local page, and the resident memory
// a few seconds later, once idle.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "app/access_token.hpp"
#include "app/context_thread.hpp"
#include "app/desktop_config.hpp"
#include "app/dispatcher.hpp"
#include "app/port_choice.hpp"
#include "app/program.hpp"
#include "desktop/gtk/gtk_app.hpp"
#include "platform/desktop/page_server.hpp"
#include "server/server.hpp"
#include "support/scoped_home.hpp"

// Passed on to the spawned child, which needs variables such as DISPLAY to open its windows.
extern char** environ;

using namespace vemlar;
namespace asio = boost::asio;

namespace {

// On Linux the steady clock is shared by all processes, so the parent can subtract its own start
// time from a moment printed by the child.
long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Skips the six characters of "VmRSS:"; stol then passes over the blanks and stops before " kB". A
// process that has already ended has no such line and counts as 0.
long rss_kb(int pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// The process and every process below it (the web views' helper processes).
long tree_rss_kb(int root) {
    std::map<int, int> parent;
    for (auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The process name stands in parentheses and may itself contain spaces or parentheses, so
        // the fields are counted from the last one. For "12 (a) b) S 7" the scan starts at "S",
        // skips that state letter and reads 7 as the parent.
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        std::sscanf(text.c_str() + close + 2, "%*c %d", &ppid);
        parent[std::stoi(name)] = ppid;
    }
    long total = 0;
    // Climbs from each process through its parents and adds its memory if the climb meets the
    // root, which counts itself too. A parent missing from the snapshot gives 0 and ends the
    // climb. Pages shared between processes are counted once for each of them.
    for (auto [pid, _] : parent)
        for (int p = pid; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == root) {
                total += rss_kb(pid);
                break;
            }
    return total;
}

// Reads the pixels of the root window, what the screen really shows, since a window can be visible
// long before its page is painted.
bool splash_painted() {
    GList* all = gtk_window_list_toplevels();
    bool painted = false;
    for (GList* l = all; l && !painted; l = l->next) {
        auto* w = GTK_WIDGET(l->data);
        GdkWindow* gdk = gtk_widget_get_window(w);
        if (!gtk_widget_get_visible(w) || !gdk) continue;
        int x = 0, y = 0;
        gdk_window_get_origin(gdk, &x, &y);
        int cx = std::max(0, x + gdk_window_get_width(gdk) / 2), cy = std::max(0, y + gdk_window_get_height(gdk) / 2);
        // The white page at the centre's left and the logo's dark corner above the centre.
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), cx - 150, cy - 60, 151, 20);
        if (!shot) continue;
        const guchar* px = gdk_pixbuf_get_pixels(shot);
        int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
        auto white = [&](int i, int j) { auto p = px + j * stride + i * n; return p[0] > 250 && p[1] > 250 && p[2] > 250; };
        auto dark = [&](int i, int j) { auto p = px + j * stride + i * n; return p[0] < 40 && p[1] < 40 && p[2] < 40; };
        // The shot starts 150 left of and 60 above the centre, so (0, 10) is the point 150 left
        // and 50 up, and (150, 15) lies 45 straight above the centre. Asking for both colours
        // rules out a window that is still all black or all white.
        painted = white(0, 10) && dark(150, 15);
        g_object_unref(shot);
    }
    // Frees the list alone; the windows in it belong to GTK.
    g_list_free(all);
    return painted;
}

// The measured process. It reports on standard output, one "name value" line per moment, and
// leaves through exit(0) once its mode's last figure is printed.
int child(const std::string& mode, const std::string& origin) {
    std::string token = app::make_access_token();
    auto port = app::choose_port(app::DESKTOP_PORT_CANDIDATES);
    if (!port) return 101;
    app::SetupOptions options;
    options.production_origin = origin;
    auto builder = app::program_builder({token, token, *port}, server::start_server, options);
    // The program's own hook is fetched before it is replaced, so the wrapper can print the time
    // and then run it unchanged.
    auto setup = builder.hooks().setup;
    builder.setup([&, setup](const desktop::AppHandle& handle) {
        std::printf("ready %lld\n", now_ns());
        // Polls every 2 ms, which is also the finest step of the splash figure. The timer outlives
        // this hook, so it gets a heap copy of the handle, deleted by the destroy function when
        // the timer is removed.
        if (mode == "splash")
            g_timeout_add_full(G_PRIORITY_DEFAULT, 2, [](gpointer data) -> gboolean {
                if (!splash_painted()) return G_SOURCE_CONTINUE;
                std::printf("splash %lld\n", now_ns());
                std::fflush(stdout);
                static_cast<desktop::AppHandle*>(data)->exit(0);
                return G_SOURCE_REMOVE;
            }, new desktop::AppHandle(handle), [](gpointer data) { delete static_cast<desktop::AppHandle*>(data); });
        return setup(handle);
    });
    builder.invoke_handler([](desktop::Invocation& call) {
        // Only the benchmark's own page sends "loaded"; every other command goes to the program's
        // normal handler.
        if (call.command != "loaded") return app::desktop_invoke_handler(call);
        std::printf("main %lld\n", now_ns());
        std::fflush(stdout);
        call.responder.resolve(nullptr);
        // The delay lets the memory settle after the load. Both figures are then taken in one go:
        // this process alone, and with all its descendants.
        g_timeout_add_full(G_PRIORITY_DEFAULT, 3000, [](gpointer data) -> gboolean {
            std::printf("rss %ld %ld\n", rss_kb(getpid()), tree_rss_kb(getpid()));
            std::fflush(stdout);
            static_cast<desktop::AppHandle*>(data)->exit(0);
            return G_SOURCE_REMOVE;
        }, new desktop::AppHandle(call.app), [](gpointer data) { delete static_cast<desktop::AppHandle*>(data); });
        return true;
    });
    auto context = app::obtain_app_context(context::EMBEDDED_ASSETS);
    auto ran = desktop::run_gtk_app(std::move(builder), app::desktop_config(std::move(context)));
    return ran ? *ran : 101;
}

// Spawns this program in `mode` and collects its lines as "name value...".
std::map<std::string, std::vector<long long>> measure(const std::string& mode, const std::string& origin) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes into the pipe as its standard output and has no use for the read end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<char*> argv{self.data(), const_cast<char*>("--child"), const_cast<char*>(mode.c_str()),
                            const_cast<char*>(origin.c_str()), nullptr};
    pid_t pid = 0;
    // Read just before the spawn, so loading the program and its libraries is part of every
    // figure.
    long long start = now_ns();
    posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[1024];
    // Reads to the end of the stream before waiting for the child, so a full pipe cannot block it.
    // The end comes only because the parent has closed its own write end.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    std::map<std::string, std::vector<long long>> lines;
    std::istringstream in(text);
    for (std::string name; in >> name;) {
        std::string rest;
        std::getline(in, rest);
        std::istringstream values(rest);
        // Times become nanoseconds since the spawn, while the "rss" values are kilobytes and stay
        // as they are. With a start of 1000, "splash 5000" is stored as 4000 and "rss 300 900" as
        // 300 and 900.
        for (long long v; values >> v;) lines[name].push_back(name == "rss" ? v : v - start);
    }
    return lines;
}

// Takes a copy, since it has to sort. An even count averages the middle two: 4, 1, 3, 2 gives 2.5.
// Without samples the result is 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The same binary serves as the child, and this check comes first so that a child does not
    // start measuring on its own.
    if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], argv[3]);
    int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    test_support::ScopedHome home;
    asio::io_context io;
    // Listens but never accepts. The system still completes the connection, so the page stays
    // loading and the splash remains open until it has been painted.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::string never = fmt::format("http://127.0.0.1:{}", silent.local_endpoint().port());
    test_support::PageServer pages(std::map<std::string, std::string>{{"/", "<!DOCTYPE html><html><body>dashboard<script>window.addEventListener("
                                          "'load', () => window.__VEMLAR__.invoke('loaded'));</script></body></html>"}});
    std::vector<double> ready, splash, main, rss_ui, rss_all;
    for (int i = 0; i < runs; ++i) {
        auto s = measure("splash", never);
        // A child that ended early leaves its line out and adds no sample, so a median may cover
        // fewer runs than asked for; the summary prints both counts. Nanoseconds are divided by
        // 1e6 into milliseconds, kilobytes by 1024 into MiB.
        if (s.count("splash")) splash.push_back(s["splash"][0] / 1e6);
        if (s.count("ready")) ready.push_back(s["ready"][0] / 1e6);
        auto m = measure("main", pages.origin());
        if (m.count("main")) main.push_back(m["main"][0] / 1e6);
        if (m.count("rss")) {
            rss_ui.push_back(double(m["rss"][0]) / 1024);
            rss_all.push_back(double(m["rss"][1]) / 1024);
        }
        std::fprintf(stderr, "run %d: splash %.1f ms, main %.1f ms\n", i + 1, splash.empty() ? 0 : splash.back(),
                     main.empty() ? 0 : main.back());
    }
    std::printf("runs: %d (splash %zu, main %zu)\n", runs, splash.size(), main.size());
    std::printf("process start to event loop ready (setup hook called): median %.1f ms\n", median(ready));
    std::printf("process start to splash painted: median %.1f ms\n", median(splash));
    std::printf("process start to main window's first finished load (local page): median %.1f ms\n", median(main));
    std::printf("resident memory, idle (3 s after the load): UI process median %.1f MiB, with web view processes %.1f MiB\n",
                median(rss_ui), median(rss_all));
}
