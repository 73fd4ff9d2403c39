#pragma once
// The application's own pages, served to the web views through a custom URI
// scheme straight from the asset table.
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "desktop/builder.hpp"

namespace vemlar::desktop {

inline constexpr const char* APP_SCHEME = "vemlar";

// "vemlar://localhost/" followed by `path` without its leading slashes.
std::string app_page_url(std::string_view path);

// Registers the scheme on `context`; `assets` must outlive it.
void register_app_scheme(WebKitWebContext* context, const AssetLookup* assets);

}  // namespace vemlar::desktop
