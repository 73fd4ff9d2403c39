#pragma once
// The self-updater as the application's plugin: made from the application's
// configuration, ending the application once an update is installed.
#include <expected>
#include <string>

#include "desktop/app_handle.hpp"
#include "updater/updater.hpp"

namespace vemlar::updater {

std::expected<Updater, std::string> updater_for(const desktop::AppHandle& app);

}  // namespace vemlar::updater
