#pragma once

namespace vemlar::app {

// The program's start-up; returns only by ending the process.
[[noreturn]] void run();

}  // namespace vemlar::app
