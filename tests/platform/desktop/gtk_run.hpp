#pragma once
// Running a real GTK/WebKit application inside a test: one process-wide
// throw-away home, and an upper bound after which a stuck run ends with 124.
#include <expected>
#include <memory>
#include <string>

#include <glib.h>

#include "desktop/gtk/gtk_app.hpp"
#include "support/scoped_home.hpp"

namespace vemlar::test_support {

// GLib caches the home folder on first use, so every GTK test of a process
// shares one throw-away home, made before GTK starts.
inline ScopedHome& gtk_test_home() {
    static ScopedHome* home = new ScopedHome();
    return *home;
}

inline constexpr int STUCK = 124;

// Runs `builder` with `config`; after `limit_s` seconds the application ends with STUCK.
inline std::expected<int, std::string> run_gtk_for_test(desktop::Builder builder, desktop::AppConfig config,
                                                        unsigned limit_s = 60) {
    gtk_test_home();
    auto setup = builder.hooks().setup;
    struct Guard {
        desktop::AppHandle app;
        std::shared_ptr<guint> source;
    };
    auto source = std::make_shared<guint>(0);
    builder.setup([setup, source, limit_s](const desktop::AppHandle& app) -> std::expected<void, std::string> {
        *source = g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, limit_s,
            [](gpointer data) -> gboolean {
                auto* guard = static_cast<Guard*>(data);
                *guard->source = 0;
                guard->app.exit(STUCK);
                return G_SOURCE_REMOVE;
            },
            new Guard{app, source}, [](gpointer data) { delete static_cast<Guard*>(data); });
        return setup ? setup(app) : std::expected<void, std::string>{};
    });
    auto result = desktop::run_gtk_app(std::move(builder), std::move(config));
    if (*source) g_source_remove(*source);
    return result;
}

}  // namespace vemlar::test_support
