// Start-up of the program against a bare WebKitGTK window program
// (bare_window.cpp) that opens the same two windows with plain toolkit calls,
// the two started in turn, RUNS times each after one warm-up of each:
//  - splash painted: from the start of the process to the splash logo's
//    centre pixel on the screen;
//  - main window's first load: to the main window shown at the origin once
//    its page has finished loading (the splash is closed at the same time).
// Both load the build's production dashboard URL in the main window. Each has
// a home folder of its own, kept across its runs as a user's would be.
// Needs an X display of 1920x1080 and no window manager:
//   xvfb-run -a -s "-screen 0 1920x1080x24" bench/startup/vemlar_startup_bench
// Run by hand; never by ctest.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context/deployment.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 10;
constexpr auto LIMIT = std::chrono::seconds(30);
// The splash is 1440x900, centred on 1920x1080; its logo (black at its
// centre) sits 24 px above the page's centre.
constexpr int LOGO_X = 960, LOGO_Y = 516;
constexpr int SPLASH_X = 240, SPLASH_Y = 90;

struct Times {
    double splash_ms, main_ms;
};

// A viewable 1440x900 top-level window at (x, y).
bool window_at(Display* display, int x, int y) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes a;
        found = XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable && a.width == 1440 &&
                a.height == 900 && (x < 0 || (a.x == x && a.y == y));
    }
    if (children) XFree(children);
    return found;
}

// The root window's own pattern holds black pixels too: only a black pixel
// inside the centred splash window counts.
bool logo_painted(Display* display) {
    if (!window_at(display, SPLASH_X, SPLASH_Y)) return false;
    XImage* image = XGetImage(display, DefaultRootWindow(display), LOGO_X, LOGO_Y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    const bool black = (XGetPixel(image, 0, 0) & 0xFFFFFF) == 0;
    XDestroyImage(image);
    return black;
}

// The main window is left at the origin.
bool main_shown(Display* display) { return window_at(display, 0, 0); }

std::optional<Times> one_start(Display* display, const std::vector<std::string>& command, const fs::path& home) {
    std::vector<std::string> env_texts;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0) env_texts.push_back(entry);
    }
    env_texts.push_back("HOME=" + home.string());
    env_texts.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env_texts.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env_texts.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    std::vector<char*> argv, envp;
    for (auto& arg : const_cast<std::vector<std::string>&>(command)) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env_texts) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const auto started = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return std::nullopt;
    std::optional<double> splash, main;
    while (!main && Clock::now() - started < LIMIT) {
        const double now = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (!splash && logo_painted(display)) splash = now;
        if (splash && main_shown(display)) main = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a sampling period, not a wait for an event
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // The next start must find the screen empty again.
    while (window_at(display, -1, -1)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!splash || !main) return std::nullopt;
    return Times{*splash, *main};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });  // a window may vanish while it is looked at
    const fs::path root = fs::temp_directory_path() / ("vemlar-startup-bench-" + std::to_string(::getpid()));
    const std::vector<std::vector<std::string>> commands = {
        {VEMLAR_DESKTOP},
        {VEMLAR_BARE_WINDOW, VEMLAR_DIST_DIR, std::string(vemlar::PRODUCTION_DASHBOARD_URL)},
    };
    const char* names[] = {"program", "bare window"};
    std::vector<double> splash[2], main[2];
    for (int run = -1; run < RUNS; ++run) {
        for (int which = 0; which < 2; ++which) {
            auto times = one_start(display, commands[which], root / names[which]);
            if (!times) {
                std::printf("%s: no splash or no main window within %lld s\n", names[which],
                            static_cast<long long>(LIMIT.count()));
                return 1;
            }
            if (run < 0) continue;
            splash[which].push_back(times->splash_ms);
            main[which].push_back(times->main_ms);
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    std::printf("start-up, %d starts each, in turn, median ms:\n", RUNS);
    std::printf("  %-12s splash painted %7.1f   main window loaded %7.1f\n", names[1], median(splash[1]),
                median(main[1]));
    std::printf("  %-12s splash painted %7.1f   main window loaded %7.1f\n", names[0], median(splash[0]),
                median(main[0]));
    std::printf("  ratio        splash painted %7.2f   main window loaded %7.2f\n",
                median(splash[0]) / median(splash[1]), median(main[0]) / median(main[1]));
    XCloseDisplay(display);
    return 0;
}
