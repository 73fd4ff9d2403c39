// The baseline for the program's start-up: plain GTK and WebKitGTK calls and
// nothing of ours. It opens the same two windows the program opens at start,
// in the same order and with the same sizes: a visible, centred splash window
// showing the same splash page (served from a URI scheme of its own), and a
// hidden main window loading the given URL, which is shown, and the splash
// closed, once that page has finished loading.
//
//   vemlar_bare_window DIST_FOLDER URL
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace {

std::string dist_folder;
GtkWidget* splash = nullptr;

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string name = webkit_uri_scheme_request_get_path(request);
    if (name.empty() || name == "/") name = "/splashscreen.html";
    std::ifstream in(dist_folder + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string body = bytes.str();
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()), body.size(), g_free);
    const char* type = name.ends_with(".png") ? "image/png" : "text/html";
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), type);
    g_object_unref(stream);
}

GtkWidget* window_with_view(WebKitWebContext* context, WebKitWebView** view) {
    *view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Vemlar");
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    gtk_widget_set_size_request(GTK_WIDGET(*view), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(*view));
    gtk_widget_show(GTK_WIDGET(*view));
    return window;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    dist_folder = argv[1];
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");

    WebKitWebView* splash_view = nullptr;
    splash = window_with_view(context, &splash_view);
    gtk_window_set_position(GTK_WINDOW(splash), GTK_WIN_POS_CENTER);
    gtk_widget_show(splash);
    webkit_web_view_load_uri(splash_view, "bare://localhost/splashscreen.html");

    WebKitWebView* main_view = nullptr;
    GtkWidget* main_window = window_with_view(context, &main_view);
    g_signal_connect(main_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(main_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, GtkWidget* w) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         gtk_widget_show(w);
                         gtk_window_present(GTK_WINDOW(w));
                         if (splash) gtk_widget_destroy(std::exchange(splash, nullptr));
                     }),
                     main_window);
    webkit_web_view_load_uri(main_view, argv[2]);
    gtk_main();
    return 0;
}
