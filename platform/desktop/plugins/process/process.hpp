#pragma once
// plugin:process|...: the page ends the program with a code of its own, or
// restarts it.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/page_commands.hpp"

namespace vemlar::desktop::process_control {

std::string_view page_script();
void add_commands(PageCommandTable& table);

// The arguments this process was started with, its own name first.
std::expected<std::vector<std::string>, std::string> own_arguments();

}  // namespace vemlar::desktop::process_control
