/*
 * Runs start-up in order: token, port, builder, context, event loop. Running out of ports ends the
 * process before the context is obtained or the loop starts.
 */
#include "app/run.hpp"

#include <fmt/format.h>

#include "app/access_token.hpp"
#include "app/context_thread.hpp"
#include "app/desktop_config.hpp"
#include "app/fatal.hpp"
#include "app/port_choice.hpp"
#include "app/program.hpp"
#include "desktop/gtk/gtk_app.hpp"
#include "server/server.hpp"

namespace vemlar::app {

void run() {
    std::string token = make_access_token();
    auto port = choose_port(DESKTOP_PORT_CANDIDATES);
    if (!port) fatal(port.error());
    // Page and server receive the same token, so what the page script carries matches what the
    // server was given.
    desktop::Builder builder = program_builder({token, token, *port}, server::start_server);

    context::AppContext context = obtain_app_context(context::EMBEDDED_ASSETS);
    auto ran = desktop::run_gtk_app(std::move(builder), desktop_config(std::move(context)));
    if (!ran) fatal(fmt::format("error while running application: {}", ran.error()));
    end_process(*ran);
}

}  // namespace vemlar::app
