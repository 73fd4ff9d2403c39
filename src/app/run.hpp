#pragma once

#include <array>
#include <string_view>

namespace vemlar::app {

// The plugins the page is offered, in the order they are added.
inline constexpr std::array<std::string_view, 6> PLUGINS{"updater", "process", "oauth", "opener", "websocket", "http"};

// The program's start-up; returns only by ending the process.
[[noreturn]] void run();

}  // namespace vemlar::app
