/*
 * Reads window, monitor and pointer state from GTK and GDK and turns it into plain values,
 * multiplying coordinates and sizes by the integer scale factor on the way out. Window facts come
 * from the GtkWindow first and are refined from its GdkWindow once that exists. Two small helpers
 * change state instead: one toggles maximizing, the other sets a cursor.
 */
#include "desktop/gtk/gtk_window_facts.hpp"

#include <cmath>

namespace vemlar::desktop {

namespace {

// At scale 2, a monitor at (1920, 0) measuring 1920x1080 becomes position (3840, 0), size
// 3840x2160. The work area is scaled the same way, and a monitor without a model name gets
// nullopt.
Monitor monitor_of(GdkMonitor* monitor) {
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle area, work;
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    // GDK speaks in application pixels; the page gets device pixels.
    return Monitor{model ? std::optional<std::string>(model) : std::nullopt,
                   {area.x * scale, area.y * scale},
                   {std::uint32_t(area.width * scale), std::uint32_t(area.height * scale)},
                   {work.x * scale, work.y * scale},
                   {std::uint32_t(work.width * scale), std::uint32_t(work.height * scale)},
                   double(scale)};
}

// This is a setting of the whole application, so windows asked at the same moment report the same
// theme.
bool prefers_dark() {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
}

}  // namespace

WindowFacts gtk_window_facts(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    WindowFacts f;
    const char* title = gtk_window_get_title(window);
    f.title = title ? title : "";
    int scale = gtk_widget_get_scale_factor(widget);
    f.scale_factor = scale;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &w, &h);
    // Fallback for a window that is not realised yet: without a GdkWindow the frame is unknown, so
    // inner and outer values are the same.
    f.inner_position = f.outer_position = {x * scale, y * scale};
    f.inner_size = {std::uint32_t(w * scale), std::uint32_t(h * scale)};
    f.outer_size = f.inner_size;
    if (gdk) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        int ox = 0, oy = 0;
        gdk_window_get_origin(gdk, &ox, &oy);
        // The frame includes the window manager's decorations, the origin does not. At scale 2, a
        // frame at (100, 50) with its origin at (100, 80) gives outer (200, 100) and inner (200,
        // 160). The inner size stays the one from GTK.
        f.outer_position = {frame.x * scale, frame.y * scale};
        f.inner_position = {ox * scale, oy * scale};
        f.outer_size = {std::uint32_t(frame.width * scale), std::uint32_t(frame.height * scale)};
        GdkWindowState state = gdk_window_get_state(gdk);
        f.always_on_top = state & GDK_WINDOW_STATE_ABOVE;
        f.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
        f.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
        f.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
        if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk))
            f.current_monitor = monitor_of(monitor);
    }
    f.closable = gtk_window_get_deletable(window);
    f.decorated = gtk_window_get_decorated(window);
    f.enabled = gtk_widget_get_sensitive(widget);
    f.focused = gtk_window_is_active(window);
    // Maximizable simply follows resizable, and minimizable below is a constant; neither is a
    // separate reading.
    f.resizable = f.maximizable = gtk_window_get_resizable(window);
    f.minimizable = true;
    f.visible = gtk_widget_get_visible(widget);
    f.theme = prefers_dark() ? "dark" : "light";
    return f;
}

std::vector<Monitor> gdk_monitors() {
    std::vector<Monitor> monitors;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return monitors;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    // The primary monitor goes first and the loop skips it, so it is not listed twice. Without a
    // primary, the list keeps GDK's order; without a display it is empty.
    if (primary) monitors.push_back(monitor_of(primary));
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (monitor != primary) monitors.push_back(monitor_of(monitor));
    }
    return monitors;
}

PhysicalPosition gdk_cursor_position() {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    GdkScreen* screen = nullptr;
    gdk_device_get_position(pointer, &screen, &x, &y);
    // The scale is that of the monitor under the pointer: (500, 300) on a monitor of scale 2 gives
    // (1000, 600).
    int scale = gdk_monitor_get_scale_factor(gdk_display_get_monitor_at_point(display, x, y));
    return {x * scale, y * scale};
}

// This is a request to the window manager, so the facts may still show the old state right after
// the call.
void gtk_toggle_maximize(GtkWindow* window) {
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
}

bool gtk_set_cursor(GtkWidget* widget, const char* name) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk) return true;  // not realised yet: nothing shows a cursor
    GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gdk), name);
    if (!cursor) return false;
    gdk_window_set_cursor(gdk, cursor);
    // The GdkWindow keeps its own reference to the cursor, so this one can go.
    g_object_unref(cursor);
    return true;
}

}  // namespace vemlar::desktop
