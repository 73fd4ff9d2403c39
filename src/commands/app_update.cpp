/*
 * Carries out the self-update as one blocking sequence and reports its stages to the page as
 * events. check_for_updates moves update_app onto the blocking pool, and the download's callbacks
 * feed progress_percent. The first failing step ends the sequence with its error text.
 */
#include "commands/app_update.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "commands/blocking.hpp"
#include "desktop/plugins/updater/app_updater.hpp"

namespace vemlar::commands {

namespace asio = boost::asio;

unsigned progress_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    if (!total) return 0;
    const double percent = static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0;
    // 0 of 0 bytes is not a number and gives 0; 10 of 0 is infinite and is clamped to 255.
    // Clamping comes before the cast because converting an out-of-range double is undefined.
    if (std::isnan(percent)) return 0;
    return static_cast<unsigned>(std::clamp(percent, 0.0, 255.0));
}

std::expected<void, std::string> update_app(const desktop::AppHandle& app) {
    auto updater = updater::updater_for(app);
    if (!updater) return std::unexpected(updater.error());
    auto update = updater->check();
    if (!update) return std::unexpected(update.error());
    if (!*update) return {};

    app.emit("update://available", {{"version", (*update)->version}});
    std::uint64_t downloaded = 0;
    // Borrows `downloaded` from this frame, so it must not be called after update_app returns.
    auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
        downloaded += length;
        app.emit("update://progress", {{"percent", progress_percent(downloaded, total)}});
    };
    auto on_end = [&] { app.emit("update://ready", nlohmann::json::object()); };
    return (*update)->download_and_install(on_chunk, on_end);
}

asio::awaitable<std::expected<void, std::string>> check_for_updates(desktop::AppHandle app) {
    // Named, not a temporary in the awaited expression: g++ 12 destroys such
    // temporaries twice.
    std::function<Outcome()> job = [app] { return update_app(app); };
    co_return co_await on_blocking_pool(std::move(job));
}

}  // namespace vemlar::commands
