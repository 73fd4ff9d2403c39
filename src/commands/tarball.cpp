/*
 * Unpacks a release archive through tar::unpack_tar_gz, handing it a callback that judges each
 * entry and names its place on disk. Entries are checked by their names as stored in the archive
 * and only then moved under the target folder. Failures are worded by whether opening or unpacking
 * went wrong.
 */
#include "commands/tarball.hpp"

#include <memory>
#include <optional>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "archive/tar_gz.hpp"

namespace vemlar::commands {
namespace {

namespace fs = std::filesystem;

// Compares whole components: "a/../b" is caught, while "a..b" is an ordinary name.
bool has_dot_dot(const fs::path& path) {
    for (const auto& part : path)
        if (part == "..") return true;
    return false;
}

// Why `entry` may not be unpacked into the target, if it may not.
std::optional<std::string> refusal(archive_entry* entry) {
    const fs::path name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (name.empty()) return "an entry without a name";
    if (name.is_absolute()) return fmt::format("'{}' has an absolute path", name.string());
    if (has_dot_dot(name)) return fmt::format("'{}' has a '..' component", name.string());
    // A hard link's target is counted from the archive root, not from the link's folder, so it
    // gets the same test as the name.
    if (const char* hard = archive_entry_hardlink(entry)) {
        const fs::path target = hard;
        if (target.is_absolute() || has_dot_dot(target))
            return fmt::format("'{}' links to '{}' outside the target", name.string(), target.string());
    }
    if (const char* soft = archive_entry_symlink(entry)) {
        // Resolved from the link's own folder, it must stay inside.
        const fs::path target = soft;
        // A link "a/b" to "../c" resolves to "c" and passes; to "../../c" it gives "../c" and is
        // refused. The empty test comes before the look at the first component, which an empty
        // path lacks.
        const auto resolved = (name.parent_path() / target).lexically_normal();
        if (target.is_absolute() || resolved.empty() || *resolved.begin() == "..")
            return fmt::format("'{}' links to '{}' outside the target", name.string(), target.string());
    }
    return std::nullopt;
}

}  // namespace

std::expected<void, std::string> unpack_tarball(const fs::path& archive_file, const fs::path& into) {
    // Names are checked before they are put under `into`, which makes them absolute.
    const auto place = [&](archive_entry* entry) -> std::expected<std::optional<fs::path>, std::string> {
        if (auto why = refusal(entry)) return std::unexpected(std::move(*why));
        // The target is moved under into like the name; left relative, it would be looked up from
        // the working directory.
        if (const char* hard = archive_entry_hardlink(entry))
            archive_entry_set_hardlink(entry, (into / hard).c_str());
        return into / archive_entry_pathname(entry);
    };
    const auto unpacked = tar::unpack_tar_gz(archive_file, {.write_flags = ARCHIVE_EXTRACT_TIME}, place);
    if (!unpacked) {
        if (unpacked.error().where == tar::UnpackFailure::Where::open)
            return std::unexpected("Failed to open tarball: " + unpacked.error().text);
        return std::unexpected("Extraction failed: " + unpacked.error().text);
    }
    return {};
}

}  // namespace vemlar::commands
