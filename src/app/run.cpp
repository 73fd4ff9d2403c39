#include "app/run.hpp"

#include <cstdlib>

#include "app/access_token.hpp"
#include "app/context_thread.hpp"
#include "app/desktop_config.hpp"
#include "app/dispatcher.hpp"
#include "app/edit_menu.hpp"
#include "app/fatal.hpp"
#include "app/port_choice.hpp"
#include "app/setup.hpp"
#include "desktop/gtk/gtk_app.hpp"
#include "server/server.hpp"

namespace vemlar::app {

void run() {
    std::string token = make_access_token();
    auto port = choose_port(DESKTOP_PORT_CANDIDATES);
    if (!port) fatal(port.error());
    SetupState state{token, token, *port};

    desktop::Builder builder;
    for (auto name : PLUGINS) builder.plugin(std::string(name));
    builder.setup([state](const desktop::AppHandle& app) { return setup_app(app, state, server::start_server); })
        .on_menu_event(handle_edit_menu_event)
        .invoke_handler(desktop_invoke_handler);

    context::AppContext context = obtain_app_context(context::EMBEDDED_ASSETS);
    auto ran = desktop::run_gtk_app(std::move(builder), desktop_config(std::move(context)));
    if (!ran) fatal(fmt::format("error while running application: {}", ran.error()));
    std::exit(*ran);
}

}  // namespace vemlar::app
