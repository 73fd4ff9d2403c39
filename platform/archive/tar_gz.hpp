#pragma once
// Unpacking a gzip-compressed tar archive onto disk, entry by entry. The
// caller decides where each entry goes and which it refuses; libarchive's own
// guards (never write through a link an earlier entry placed, never follow
// "..") hold for every caller.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct archive_entry;

namespace vemlar::tar {

struct UnpackFailure {
    enum class Where {
        open,     // the bytes are not a readable archive
        read,     // the archive breaks off or is corrupt
        refused,  // the caller refused an entry
        write,    // the disk refused an entry
    } where;
    std::string text;
};

// Where an entry goes: an absolute path, nothing to leave it out, or why the
// whole archive is refused. It may also change the entry (its mode, a hard
// link's target) before it is written.
using PlaceEntry =
    std::function<std::expected<std::optional<std::filesystem::path>, std::string>(::archive_entry* entry)>;

struct UnpackOptions {
    int write_flags = 0;  // ARCHIVE_EXTRACT_* beyond the secure ones
    // A warning from libarchive fails the unpack, as an error does.
    bool warnings_fail = false;
};

// Reads the archive from a file or from memory; the number of entries read.
std::expected<std::size_t, UnpackFailure> unpack_tar_gz(
    const std::variant<std::filesystem::path, std::string_view>& source, const UnpackOptions& options,
    const PlaceEntry& place);

}  // namespace vemlar::tar
