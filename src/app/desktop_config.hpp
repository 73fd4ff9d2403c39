#pragma once
// What the desktop layer needs to know of the application context.
#include "context/app_context.hpp"
#include "desktop/builder.hpp"

namespace vemlar::app {

// Takes the context whole; the returned configuration owns it.
desktop::AppConfig desktop_config(context::AppContext context);

}  // namespace vemlar::app
