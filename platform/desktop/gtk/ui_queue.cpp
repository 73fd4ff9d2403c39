/*
 * Copies a job to the heap and queues it as a one-shot GLib source, whose destroy notify deletes
 * the copy once it has run.
 */
#include "desktop/gtk/ui_queue.hpp"

#include <glib.h>

namespace vemlar::desktop {

void post_to_ui(std::function<void()> job) {
    using Job = std::function<void()>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Job*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
}

}  // namespace vemlar::desktop
