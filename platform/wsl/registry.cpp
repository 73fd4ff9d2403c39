/*
 * A folder counts as a distribution only while its "kind" file holds a known word, and both
 * listing and lookup decide this through read_kind. Registration writes that file last, after the
 * folders it depends on, so a new distribution whose folders could not be made stays invisible.
 * Nothing is cached: every call reads the disk again.
 */
#include "wsl/registry.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "system/host.hpp"

namespace vemlar::wsl {
namespace {

namespace fs = std::filesystem;

std::optional<Kind> read_kind(const fs::path& folder) {
    std::ifstream in(folder / "kind");
    std::string word;
    // Extraction stops at whitespace, so the newline that registration writes is not part of the
    // word.
    if (!(in >> word)) return std::nullopt;
    if (word == "host") return Kind::Host;
    if (word == "sandbox") return Kind::Sandbox;
    return std::nullopt;
}

}  // namespace

bool valid_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<fs::path> registry_root() {
    // A variable that is set but empty counts as unset.
    if (const char* own = std::getenv("VEMLAR_WSL_HOME"); own && *own) return fs::path(own);
    if (auto data = system::user_data_dir()) return *data / "vemlar-wsl";
    return std::nullopt;
}

std::vector<std::string> list_distributions(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms keep a missing root from throwing: it yields an empty list, and an
    // error midway ends the walk with the names found so far.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (read_kind(it->path())) names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<Distribution> find_distribution(const fs::path& root, std::string_view name) {
    // Checked before the join, because ".." would step out of the registry and a name starting
    // with '/' would replace root altogether.
    if (!valid_name(name)) return std::nullopt;
    const auto folder = root / name;
    const auto kind = read_kind(folder);
    if (!kind) return std::nullopt;
    return Distribution{std::string(name), *kind, folder};
}

std::expected<Distribution, std::string> register_distribution(const fs::path& root, std::string_view name,
                                                               Kind kind) {
    if (!valid_name(name)) return std::unexpected("invalid distribution name: " + std::string(name));
    Distribution distribution{std::string(name), kind, root / name};
    std::error_code ec;
    fs::create_directories(distribution.folder, ec);
    if (!ec && kind == Kind::Sandbox) fs::create_directories(distribution.usr_local(), ec);
    if (!ec && kind == Kind::Sandbox) fs::create_directories(distribution.tmp(), ec);
    if (ec) return std::unexpected(ec.message());
    // Registering an existing name succeeds, since create_directories accepts folders already
    // there; truncating replaces the old kind while the folder's contents stay.
    std::ofstream out(distribution.folder / "kind", std::ios::trunc);
    out << (kind == Kind::Host ? "host" : "sandbox") << '\n';
    // Flushing brings a failed write, such as on a full disk, to light before success is reported.
    if (!out.flush()) return std::unexpected("cannot write " + (distribution.folder / "kind").string());
    // Anything may run in a sandbox's /tmp, as in any /tmp.
    if (kind == Kind::Sandbox) fs::permissions(distribution.tmp(), fs::perms::all | fs::perms::sticky_bit, ec);
    return distribution;
}

}  // namespace vemlar::wsl
