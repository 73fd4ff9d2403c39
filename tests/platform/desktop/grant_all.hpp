#pragma once
#include "desktop/access/access_tables.hpp"
#include "desktop/page_commands.hpp"

namespace vemlar::test_support {

// Every framework command granted to the window "main" on the application's own pages.
inline desktop::AccessTables grant_all() {
    desktop::AccessTables tables;
    for (const auto& [key, command] : desktop::framework_page_commands())
        tables.granted[key].push_back({std::nullopt, {"main"}, {}, desktop::LocalOrigin{}});
    return tables;
}

}  // namespace vemlar::test_support
