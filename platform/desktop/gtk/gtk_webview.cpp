#include "desktop/gtk/gtk_webview.hpp"

namespace vemlar::desktop {

namespace {

// Set on a view while its inspector is open or opening: the inspector's own
// web view appears only once the web process has answered, so it cannot tell.
constexpr const char* INSPECTOR_OPEN = "vemlar-inspector-open";

}  // namespace

PhysicalPosition gtk_webview_position(WebKitWebView* view) {
    GtkWidget* widget = GTK_WIDGET(view);
    int scale = gtk_widget_get_scale_factor(widget);
    int x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &x, &y)) x = y = 0;
    return {x * scale, y * scale};
}

PhysicalSize gtk_webview_size(WebKitWebView* view) {
    GtkWidget* widget = GTK_WIDGET(view);
    int scale = gtk_widget_get_scale_factor(widget);
    return {std::uint32_t(gtk_widget_get_allocated_width(widget) * scale),
            std::uint32_t(gtk_widget_get_allocated_height(widget) * scale)};
}

void gtk_toggle_inspector(WebKitWebView* view) {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    if (g_object_get_data(G_OBJECT(view), INSPECTOR_OPEN)) {
        g_object_set_data(G_OBJECT(view), INSPECTOR_OPEN, nullptr);
        webkit_web_inspector_close(inspector);
        return;
    }
    if (!g_object_get_data(G_OBJECT(inspector), INSPECTOR_OPEN)) {
        // Closed by the user (or by us): the next toggle opens it again.
        g_signal_connect(inspector, "closed", G_CALLBACK(+[](WebKitWebInspector*, WebKitWebView* v) {
                             g_object_set_data(G_OBJECT(v), INSPECTOR_OPEN, nullptr);
                         }),
                         view);
        g_object_set_data(G_OBJECT(inspector), INSPECTOR_OPEN, GINT_TO_POINTER(1));
    }
    g_object_set_data(G_OBJECT(view), INSPECTOR_OPEN, GINT_TO_POINTER(1));
    webkit_web_inspector_show(inspector);
}

}  // namespace vemlar::desktop
