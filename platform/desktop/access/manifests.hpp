#pragma once
// The framework's permission manifests: per area and plugin, the page
// commands it has and whether `tables` grant each.
#include <vector>

#include "desktop/access/access_tables.hpp"

namespace vemlar::desktop {

// "core" first (the bundle of the core areas, no commands of its own), then
// the nine core areas, then the registered plugins.
std::vector<PermissionManifest> framework_permission_manifests(const AccessTables& tables);

}  // namespace vemlar::desktop
