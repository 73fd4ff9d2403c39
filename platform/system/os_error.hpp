#pragma once
// Operating-system failures as the program reports them everywhere:
// "<system message> (os error <number>)".
#include <string>

namespace vemlar::system {

std::string os_error_text(int code);

// The text of the current `errno`.
std::string last_os_error();

}  // namespace vemlar::system
