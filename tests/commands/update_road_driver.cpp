// Plays the installed program at its own version for the whole-road update
// test: the program's real configuration with the test's release endpoint and
// key, the check_for_updates command run as the page would run it, and the
// application's exit ending this process. Copied into a sandbox program
// folder as bin/vemlar-desktop.
//
// Usage: update_road_driver ENDPOINT PUBKEY_BASE64
#include <cstdio>
#include <cstdlib>

#include "app/desktop_config.hpp"
#include "app/dispatcher.hpp"
#include "context/app_context.hpp"
#include "desktop/runtime.hpp"
#include "support/recording_app.hpp"

using namespace vemlar;

namespace {

class PrintingApp : public test_support::RecordingApp {
public:
    PrintingApp(desktop::PluginConfig config, desktop::AppInfo app) {
        plugins = std::move(config);
        info = std::move(app);
    }
    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::printf("event %.*s %s\n", static_cast<int>(event.size()), event.data(), payload.dump().c_str());
        std::fflush(stdout);
    }
    void exit(int code) override {
        std::printf("exit %d\n", code);
        std::fflush(stdout);
        std::_Exit(code);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto context = context::build_app_context(context::EMBEDDED_ASSETS);
    if (!context) return 3;
    desktop::AppConfig config = app::desktop_config(std::move(*context));
    config.plugins.settings["updater"]["endpoints"] = {argv[1]};
    config.plugins.settings["updater"]["pubkey"] = argv[2];
    std::printf("version %s\n", config.info.version.c_str());

    desktop::AppHandle app(std::make_shared<PrintingApp>(config.plugins, config.info));
    const auto& table = app::desktop_commands();
    const auto entry = std::find_if(table.begin(), table.end(), [](auto& c) { return c.name == "check_for_updates"; });
    desktop::Invocation call{"check_for_updates", nlohmann::json::object(), "", "main", app,
                             desktop::Responder([](bool, nlohmann::json) {})};
    auto answer = desktop::Runtime::shared().block_on(std::get<app::TaskBody>(entry->body)(std::move(call)));
    std::printf("answered %s\n", answer ? answer->dump().c_str() : nlohmann::json(answer.error()).dump().c_str());
    return 1;  // an installed update never comes back here
}
