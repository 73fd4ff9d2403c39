/*
 * Prepares the files and arguments for one run of the tool. prepare_command_args sends "init" down
 * its own path and everything else through prepare_tool, which needs a configuration in the
 * request body. Both make a private temporary folder, write the configuration file into it and
 * name that file after "-p" by the path seen inside WSL. The folder travels back in the
 * PreparedCommand, and failures come back as text.
 */
#include "server/command_args.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "server/command_text.hpp"
#include "server/uuid.hpp"
#include "system/files.hpp"
#include "system/os_error.hpp"

namespace vemlar::server {
namespace {

namespace fs = std::filesystem;

// A missing temporary folder is created together with the run's directory.
std::expected<fs::path, std::string> make_temp_dir() {
    const auto base = system::system_temp_dir();
    auto dir = base / ("vemlar-" + new_uuid_v4());
    const auto failed = [](const std::string& reason) {
        return std::unexpected(fmt::format("failed to create temp dir: {}", reason));
    };
    // The configuration may hold sensitive values and the temporary directory
    // may be shared with other users: only the owner may look inside.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != ENOENT) return failed(system::last_os_error());
    // Only a missing base folder is worth a second try; any other error is final.
    if (auto made = system::make_folders(base); !made) return failed(made.error());
    if (::mkdir(dir.c_str(), 0700) != 0) return failed(system::last_os_error());
    return dir;
}

// The pointer refers into `body` and must not outlive it. A member that is present but null still
// gives a non-null pointer.
const nlohmann::json* member(const nlohmann::json& body, const char* name) {
    const auto it = body.find(name);  // end() for anything but an object
    return it == body.end() ? nullptr : &*it;
}

// The resource types are taken only for a "*_specific" selection.
void append_resource_types(std::vector<std::string>& args, const nlohmann::json& body) {
    const auto* type = member(body, "type");
    const auto* types = member(body, "resourceTypes");
    if (!type || !type->is_string() || !types || !types->is_array()) return;
    if (!type->get_ref<const std::string&>().ends_with("_specific")) return;
    // Items that are not text are skipped without an error: ["x", 3, "y"] adds "x" and "y".
    for (const auto& item : *types)
        if (item.is_string()) args.push_back(item.get<std::string>());
}

std::expected<PreparedCommand, std::string> prepare_init(const nlohmann::json& body) {
    auto dir = make_temp_dir();
    if (!dir) return std::unexpected(dir.error());
    const auto file = config_file_in(*dir);
    // "init" takes no configuration from the request, so the file starts as an empty JSON array.
    if (auto written = system::write_whole_file(file, "[]"); !written)
        return std::unexpected("failed to write temp config: " + written.error());
    PreparedCommand prepared{{"init", "-p", host_path_in_wsl(file), "--skipBanner"}, *dir, true};
    const auto* sensitive = member(body, "includeSensitive");
    // Only a JSON true counts; the text "true" leaves the flag out.
    if (sensitive && sensitive->is_boolean() && sensitive->get<bool>()) prepared.args.push_back("--includeSensitive");
    return prepared;
}

std::expected<PreparedCommand, std::string> prepare_tool(std::string_view command, const nlohmann::json& body) {
    // Checked before the folder is made, so a request without a configuration leaves nothing on
    // disk.
    const auto* config = member(body, "config");
    if (!config) return std::unexpected(fmt::format("missing 'config' in body for command '{}'", command));
    auto dir = make_temp_dir();
    if (!dir) return std::unexpected(dir.error());
    auto text = config_text(*config);
    if (!text) return std::unexpected("failed to serialize config: " + text.error());
    const auto file = config_file_in(*dir);
    if (auto written = system::write_whole_file(file, *text); !written)
        return std::unexpected("failed to write temp config: " + written.error());
    PreparedCommand prepared{{std::string(command)}, *dir, false};
    if (command == "import" || command == "refresh") {
        append_resource_types(prepared.args, body);
        if (command == "import") prepared.args.push_back("--updateExisting");
        prepared.return_config = true;
    }
    prepared.args.push_back("-p");
    prepared.args.push_back(host_path_in_wsl(file));
    return prepared;
}

}  // namespace

std::expected<std::string, std::string> config_text(const nlohmann::json& config) {
    try {
        // dump throws on strings that are not valid UTF-8; the handler turns that into an error
        // value.
        return config.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<PreparedCommand, std::string> prepare_command_args(std::string_view command,
                                                                 const nlohmann::json& body) {
    if (command == "init") return prepare_init(body);
    return prepare_tool(command, body);
}

}  // namespace vemlar::server
