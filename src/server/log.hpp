#pragma once
// Diagnostic lines on standard output or standard error, each written whole and
// flushed at once so lines of concurrent tasks never mix and none waits in a buffer.
#include <cstdio>
#include <string_view>

namespace vemlar::server {

void log_line(std::FILE* stream, std::string_view line);

}  // namespace vemlar::server
