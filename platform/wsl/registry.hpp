#pragma once
// The distributions the wsl.exe stand-in knows. Each lives in a folder of the
// registry named after it:
//
//   <registry>/<name>/kind          "host" or "sandbox"
//   <registry>/<name>/usr-local/    a sandbox's own /usr/local
//   <registry>/<name>/tmp/          a sandbox's own /tmp
//
// The registry is $VEMLAR_WSL_HOME when set, else "vemlar-wsl" in the user's
// data folder ($XDG_DATA_HOME, or ~/.local/share). A missing registry means WSL
// is not installed.
//
// A host distribution is this system itself. A sandbox sees this system's
// files everywhere except /usr/local and /tmp, which are its own. Both kinds
// see the whole of this system's / again under /mnt, the form in which the
// program hands them a file of the host (host_files.hpp).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemlar::wsl {

enum class Kind { Host, Sandbox };

struct Distribution {
    std::string name;
    Kind kind = Kind::Sandbox;
    std::filesystem::path folder;

    std::filesystem::path usr_local() const { return folder / "usr-local"; }
    std::filesystem::path tmp() const { return folder / "tmp"; }
};

std::optional<std::filesystem::path> registry_root();

// Names of every registered distribution, in ascending byte order.
std::vector<std::string> list_distributions(const std::filesystem::path& root);

std::optional<Distribution> find_distribution(const std::filesystem::path& root, std::string_view name);

// Creates (or keeps) the distribution's folder, and for a sandbox its own
// /usr/local and /tmp.
std::expected<Distribution, std::string> register_distribution(const std::filesystem::path& root,
                                                               std::string_view name, Kind kind);

// A name that can be a folder of the registry: not empty, not "." or "..",
// without '/' or NUL.
bool valid_name(std::string_view name);

}  // namespace vemlar::wsl
