#pragma once
// The real backend: GTK 3 windows holding WebKitGTK web views.
#include <expected>
#include <string>

#include "desktop/builder.hpp"

namespace vemlar::desktop {

// Builds the application and runs its event loop on the calling thread, which
// becomes the UI thread. Returns the exit code once the loop has ended (the
// last window closed, or an exit was asked for), or why it could not run: no
// display, or the setup hook's error.
std::expected<int, std::string> run_gtk_app(Builder builder, AppConfig config);

}  // namespace vemlar::desktop
