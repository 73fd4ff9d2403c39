// Stands in for the command-line tool inside test distributions. It answers the
// command lines the program uses; what a tool command does is chosen by the
// test through the configuration file it is given:
//
//   --version                 prints FIXTURE_VERSION
//   update beta               prints a line on each stream, exit 0
//   init -p FILE ...          asks "Project name: ", reads a line, rewrites FILE
//                             as {"name": line, "sensitive": bool}; exit 2 at end of input
//   NAME ... -p FILE          prints its arguments as "args:[a][b]..." (unless FILE
//                             holds an object with "quiet"), then, when FILE holds
//                             an object, acts on these members in this order:
//                             "prompt" (print it, read a line, print "got <line>"),
//                             "rewrite" (write that text to FILE), "exec" (replace
//                             itself with that command, FILE in $VEMLAR_FIXTURE_FILE),
//                             "exitCode" (exit with it)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

constexpr const char* FIXTURE_VERSION = "1.2.3-fixture";

std::string file_after_p(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-p") return args[i + 1];
    return {};
}

int init(const std::vector<std::string>& args) {
    std::cout << "Project name: " << std::flush;
    std::string name;
    if (!std::getline(std::cin, name)) return 2;
    if (!name.empty() && name.back() == '\r') name.pop_back();
    const bool sensitive = args.back() == "--includeSensitive";
    std::ofstream(file_after_p(args), std::ios::trunc) << nlohmann::json{{"name", name}, {"sensitive", sensitive}}.dump(2);
    std::cout << "Saved " << name << std::endl;
    return 0;
}

int exec(const nlohmann::json& command) {
    std::vector<std::string> words = command.get<std::vector<std::string>>();
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::cout << std::flush;
    ::execvp(argv[0], argv.data());
    std::perror("exec");
    return 126;
}

int tool_command(const std::vector<std::string>& args) {
    const auto file = file_after_p(args);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const auto config = nlohmann::json::parse(text.str(), nullptr, false);
    if (!config.is_object() || !config.contains("quiet")) {
        std::cout << "args:";
        for (const auto& arg : args) std::cout << '[' << arg << ']';
        std::cout << std::endl;
    }
    if (!config.is_object()) return 0;
    if (config.contains("prompt")) {
        std::cout << config["prompt"].get<std::string>() << std::flush;
        std::string line;
        std::getline(std::cin, line);
        std::cout << "got " << line << std::endl;
    }
    if (config.contains("rewrite")) std::ofstream(file, std::ios::trunc) << config["rewrite"].get<std::string>();
    if (config.contains("exec")) {
        ::setenv("VEMLAR_FIXTURE_FILE", file.c_str(), 1);
        return exec(config["exec"]);
    }
    if (config.contains("exitCode")) return config["exitCode"].get<int>();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args == std::vector<std::string>{"--version"}) {
        std::cout << FIXTURE_VERSION << '\n';
        return 0;
    }
    if (args == std::vector<std::string>{"update", "beta"}) {
        std::cout << "Updating to the beta channel" << std::endl;
        std::cerr << "beta channel selected" << std::endl;
        return 0;
    }
    if (!args.empty() && args[0] == "init") return init(args);
    return tool_command(args);
}
