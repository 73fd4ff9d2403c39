/*
 * Turns a program name into a path to start. resolve_program passes names with a slash through and
 * gives the others to find_program, which tries this program's own folder before the entries of
 * PATH in order.
 */
#include "process/lookup.hpp"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "system/os_error.hpp"

namespace vemlar::process {
namespace {

// Folders usually pass the X_OK test as well, hence the check for a regular file. A failed lookup
// counts as no match.
bool is_executable_file(const std::filesystem::path& candidate) {
    std::error_code ec;
    return std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> own_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    if (auto own = own_folder(); own && is_executable_file(*own / name)) return *own / name;
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const auto dir = rest.substr(0, colon);
        // The last entry has no colon, so `rest` becomes empty and ends the loop: "/a::/b" tries
        // /a, then /b.
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (dir.empty()) continue;  // an empty entry would mean the current folder; Windows never searches it here
        const auto candidate = std::filesystem::path(dir) / name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::expected<std::string, std::string> resolve_program(const std::string& program) {
    // Not checked for existence here; a wrong path shows only when the program is started.
    if (program.find('/') != std::string::npos) return program;
    if (auto found = find_program(program)) return found->string();
    return std::unexpected(system::os_error_text(ENOENT));
}

}  // namespace vemlar::process
