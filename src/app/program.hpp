#pragma once
// The program's application, as start-up assembles it before the context
// exists: the plugins in their order and the program's three hooks.
#include <array>
#include <string_view>

#include "app/setup.hpp"
#include "desktop/builder.hpp"

namespace vemlar::app {

// The plugins the page is offered, in the order they are added.
inline constexpr std::array<std::string_view, 6> PLUGINS{"updater", "process", "oauth", "opener", "websocket", "http"};

// The setup hook gets `state` and `start_server`; menu events go to the edit
// menu, page calls to the desktop commands.
desktop::Builder program_builder(SetupState state, ServerStart start_server, SetupOptions options = {});

}  // namespace vemlar::app
