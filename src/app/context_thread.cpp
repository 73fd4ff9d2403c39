/*
 * Builds the application context on its own thread and turns both kinds of failure into the end of
 * the process, so a caller either receives a finished context or does not get control back.
 */
#include "app/context_thread.hpp"

#include <fmt/format.h>

#include "app/fatal.hpp"
#include "desktop/named_thread.hpp"

namespace vemlar::app {

std::expected<context::AppContext, std::string> context_thread_body(context::EmbeddedAssets assets) {
    return context::build_app_context(std::move(assets));
}

context::AppContext obtain_app_context(context::EmbeddedAssets assets, const ContextBody& body) {
    // Capturing `body` by reference relies on this call waiting until the thread is done.
    auto made = desktop::run_named_thread<context::AppContext>(
        CONTEXT_THREAD_NAME, CONTEXT_THREAD_STACK, [&body, assets = std::move(assets)]() mutable {
            return body(std::move(assets));
        });
    if (made) return std::move(*made);
    if (!made.error().started)
        fatal(fmt::format("failed to spawn thread '{}' with an 8 MiB stack: {}", CONTEXT_THREAD_NAME,
                          made.error().reason));
    fatal(CONTEXT_FAILED);
}

}  // namespace vemlar::app
