// A small program with the headless application and the shipped access rules
// whose page calls the process and updater plugins, for the tests that need a
// process of their own to end, restart or be replaced.
//
// Usage: plugin_driver exit CODE
//        plugin_driver restart JOURNAL   (each start appends its process id;
//                                         the first start restarts, the next ends)
//        plugin_driver update ENDPOINT PUBKEY_BASE64
//                                        (at 0.8.1: check, then download and install
//                                         with progress on channel 1, printed)
#include <cstdio>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>

#include "context/access_tables.hpp"
#include "context/deployment.hpp"
#include "desktop/headless.hpp"

using namespace vemlar;
using namespace vemlar::desktop;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    auto tables = context::build_access_tables({PRODUCTION_DASHBOARD_URL, STAGING_DASHBOARD_URL});
    if (!tables) return 3;
    AppConfig config;
    config.identifier = "com.example.plugin-driver";
    config.info = {"Vemlar", "0.8.1", "tgz"};
    config.access = &*tables;
    if (mode == "update" && argc == 4)
        config.plugins.settings["updater"] = {{"endpoints", {argv[2]}}, {"pubkey", argv[3]}};
    auto app = HeadlessApp::build(Builder(), config);
    WindowSpec spec;
    spec.label = "main";
    const std::string page = std::string(PRODUCTION_DASHBOARD_URL) + "/";
    spec.content = ExternalUrl{page};
    if (!app->create_window(spec)) return 4;

    nlohmann::json args = nlohmann::json::object();
    std::string command;
    if (mode == "exit") {
        command = "plugin:process|exit";
        args["code"] = std::stoi(argv[2]);
    } else if (mode == "restart") {
        std::size_t starts = 0;
        {
            std::ifstream in(argv[2]);
            for (std::string line; std::getline(in, line);) ++starts;
        }
        std::ofstream(argv[2], std::ios::app) << ::getpid() << "\n";
        if (starts > 0) return 0;
        command = "plugin:process|restart";
    } else if (mode == "update") {
        auto checked = app->invoke("main", page, "plugin:updater|check", args);
        app->pump_until([&] { return checked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                        std::chrono::seconds(30));
        if (!checked.get().ok || !checked.get().value.is_object()) return 6;
        command = "plugin:updater|download_and_install";
        args = {{"rid", checked.get().value["rid"]}, {"onEvent", 1}};
    } else {
        return 2;
    }
    auto answer = app->invoke("main", page, command, args);
    auto rejected = [&] {
        return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready && !answer.get().ok;
    };
    app->pump_until([&] { return app->exit_code().has_value() || rejected(); }, std::chrono::seconds(30));
    if (rejected()) std::printf("rejected: %s\n", answer.get().value.dump().c_str());
    for (const auto& request : app->requests())
        if (request.kind == "eval") std::printf("%s\n", request.detail.c_str());
    if (!app->exit_code()) return 5;
    return *app->exit_code();
}
