#include "app/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace vemlar::app {

void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    end_process(FATAL_EXIT_STATUS);
}

void end_process(int status) {
    std::fflush(nullptr);
    // No static destructors: detached tasks of the shared runtime may still be
    // running, and nothing is saved at exit anyway.
    std::_Exit(status);
}

}  // namespace vemlar::app
