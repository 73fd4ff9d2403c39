// Round trip from the page, median of 1,000 samples each: an allowed page
// command, a refused one, and a desktop command, in one window of the main
// label on the application's own page, measured side by side in one run.
#include <cstdio>

#include <fmt/format.h>

#include "context/access_tables.hpp"
#include "context/deployment.hpp"
#include "desktop/gtk/gtk_app.hpp"
#include "desktop/page_api.hpp"
#include "support/scoped_home.hpp"

using namespace vemlar;
using namespace vemlar::desktop;

namespace {

// A rejected call lands in the empty catch, so a refused command is timed up to its rejection just
// as an allowed one is up to its answer. A run of 20 calls that takes 3 ms counts as 0.15 ms per
// call. With 1,000 sorted samples the median is the mean of the two middle ones, at 499 and 500.
constexpr std::string_view PAGE = R"HTML(<!DOCTYPE html><script>
// The page's clock is coarsened to whole milliseconds, finer than one call:
// each of the 1,000 samples is a run of 20 calls, and the median run is divided by 20.
async function median(command) {
  const times = [];
  for (let i = 0; i < 1000; ++i) {
    const start = performance.now();
    for (let j = 0; j < 20; ++j) {
      try { await window.__VEMLAR__.invoke(command, {}); } catch (e) {}
    }
    times.push((performance.now() - start) / 20);
  }
  times.sort((a, b) => a - b);
  return (times[499] + times[500]) / 2;
}
(async () => {
  await median('ping');  // warm-up
  const result = {
    allowed: await median('plugin:app|name'),
    refused: await median('plugin:window|set_title'),
    desktop: await median('ping'),
  };
  window.__VEMLAR__.invoke('done', result);
})();
</script>)HTML";

}  // namespace

int main() {
    test_support::ScopedHome home;
    auto tables = context::build_access_tables({PRODUCTION_DASHBOARD_URL, STAGING_DASHBOARD_URL});
    AppConfig config;
    config.identifier = "com.example.page-command-bench";
    config.info = {"Vemlar", "0.8.1", "nsis"};
    // The config holds a pointer into `tables`, which therefore has to stay alive in main until
    // run_gtk_app returns.
    config.access = &*tables;
    for (auto script : page_api_scripts()) config.page_api_scripts.emplace_back(script);
    // The key starts with a slash, though the window below names its page "bench.html" without
    // one. Any other key yields nullopt.
    config.assets = [](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
        if (key != "/bench.html") return std::nullopt;
        return std::vector<std::uint8_t>(PAGE.begin(), PAGE.end());
    };
    Builder builder;
    builder.setup([](const AppHandle& app) -> std::expected<void, std::string> {
        WindowSpec spec;
        spec.label = "main";
        spec.content = AppPage{"bench.html"};
        spec.title = "bench";
        if (auto made = app.build_window(spec); !made) return std::unexpected(made.error());
        return {};
    });
    builder.invoke_handler([](Invocation& call) {
        // Does no work of its own, so the "desktop" figure is the cost of the trip alone.
        if (call.command == "ping") {
            call.responder.resolve(nullptr);
            return true;
        }
        // False marks a command this handler does not take.
        if (call.command != "done") return false;
        std::printf("round trip from the page, median of 1,000 runs of 20 calls, per call (ms):\n");
        // These names must match the keys of the result object that PAGE sends with 'done'.
        for (auto name : {"allowed", "refused", "desktop"})
            std::printf("  %-8s %.4f\n", name, call.args[name].get<double>());
        call.responder.resolve(nullptr);
        call.app.exit(0);
        return true;
    });
    auto ran = run_gtk_app(std::move(builder), std::move(config));
    if (!ran) std::fprintf(stderr, "%s\n", ran.error().c_str());
    // A run that failed exits with 1, otherwise with the value the run returned.
    return ran ? *ran : 1;
}
