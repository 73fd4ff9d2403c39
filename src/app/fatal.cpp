#include "app/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace vemlar::app {

void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::exit(FATAL_EXIT_STATUS);
}

}  // namespace vemlar::app
