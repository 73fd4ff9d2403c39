#pragma once
// A web view's place in its window, and its inspector.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/window_facts.hpp"

namespace vemlar::desktop {

// Physical pixels, relative to the window's client area.
PhysicalPosition gtk_webview_position(WebKitWebView* view);
PhysicalSize gtk_webview_size(WebKitWebView* view);
// Turns on the developer extras of this view and opens WebKit's inspector, or
// closes it when this call opened it and it is still open.
void gtk_toggle_inspector(WebKitWebView* view);

}  // namespace vemlar::desktop
