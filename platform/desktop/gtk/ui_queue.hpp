#pragma once
// Work handed to the UI thread: it runs from the default GLib main context,
// which the UI thread's event loop drives.
#include <functional>

namespace vemlar::desktop {

// Any thread; `job` runs on the UI thread after the work already queued.
void post_to_ui(std::function<void()> job);

}  // namespace vemlar::desktop
