/*
 * Assembles the builder that start-up runs later: plugins first, then the hooks.
 */
#include "app/program.hpp"

#include "app/dispatcher.hpp"
#include "app/edit_menu.hpp"

namespace vemlar::app {

desktop::Builder program_builder(SetupState state, ServerStart start_server, SetupOptions options) {
    desktop::Builder builder;
    for (auto name : PLUGINS) builder.plugin(std::string(name));
    builder
        .setup([state = std::move(state), start_server = std::move(start_server),
                options = std::move(options)](const desktop::AppHandle& app) {
            // The captures are const here, so state and start_server are copied into setup_app's
            // by-value parameters, which it can then move from.
            return setup_app(app, state, start_server, options);
        })
        .on_menu_event(handle_edit_menu_event)
        .invoke_handler(desktop_invoke_handler);
    return builder;
}

}  // namespace vemlar::app
