#pragma once
// What GTK and GDK report of a window and the screens, in physical pixels.
#include <vector>

#include <gtk/gtk.h>

#include "desktop/window_facts.hpp"

namespace vemlar::desktop {

WindowFacts gtk_window_facts(GtkWindow* window);
std::vector<Monitor> gdk_monitors();
PhysicalPosition gdk_cursor_position();
void gtk_toggle_maximize(GtkWindow* window);
// A CSS cursor name; false when GDK knows no cursor of that name.
bool gtk_set_cursor(GtkWidget* widget, const char* name);

}  // namespace vemlar::desktop
