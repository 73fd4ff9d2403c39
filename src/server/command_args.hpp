#pragma once
// Turning a start request into the tool's argument list: the table of tool
// commands, the run's temporary configuration file, and the rule by which a
// Windows path becomes the path WSL sees the same file under.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vemlar::server {

struct PreparedCommand {
    std::vector<std::string> args;
    std::optional<std::filesystem::path> temp_dir;
    bool return_config = false;
};

// The tool's configuration file inside a run's temporary directory.
inline std::filesystem::path config_file_in(const std::filesystem::path& temp_dir) { return temp_dir / "vemlar.jsonc"; }

// Creates "vemlar-{uuid}" in the system's temporary directory with
// "vemlar.jsonc" in it, and builds the tool's arguments for `command`.
std::expected<PreparedCommand, std::string> prepare_command_args(std::string_view command,
                                                                 const nlohmann::json& body);

// "/mnt/" + the first character lower-cased + the rest after the drive, with
// forward slashes.
std::string to_wsl_path(const std::filesystem::path& path);

// The path under which a program inside any distribution opens the host file
// `path`: to_wsl_path for a Windows path, else the host's tree as the
// distributions see it (wsl/host_files.hpp).
std::string host_path_in_wsl(const std::filesystem::path& path);

// `argument` through to_wsl_path when it is an absolute Windows path holding a
// backslash; anything else unchanged.
std::string map_wsl_args(std::string_view argument);

// True for an absolute path by the Windows rules: drive, colon and separator,
// or the UNC, verbatim and device forms.
bool is_windows_absolute(std::string_view path);

// The configuration value as written into "vemlar.jsonc": two-space indent,
// keys in ascending byte order, no final line break.
std::expected<std::string, std::string> config_text(const nlohmann::json& config);

}  // namespace vemlar::server
