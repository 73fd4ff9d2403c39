#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>

#include "context/app_context.hpp"

namespace vemlar::app {

void run() {
    auto context = context::build_app_context(context::EMBEDDED_ASSETS);
    if (!context) {
        std::fprintf(stderr, "generated application context failed: %s\n", context.error().c_str());
        std::exit(101);
    }
    std::exit(0);
}

}  // namespace vemlar::app
