#pragma once
// How start-up gives up: one line on standard error, exit status 101.
#include <string_view>

#include <fmt/format.h>

namespace vemlar::app {

inline constexpr int FATAL_EXIT_STATUS = 101;

[[noreturn]] void fatal(std::string_view message);

}  // namespace vemlar::app
