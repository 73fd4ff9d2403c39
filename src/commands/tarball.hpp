#pragma once
// Unpacking a gzip-compressed tar archive into a folder, refusing every entry
// that would land outside it.
#include <expected>
#include <filesystem>
#include <string>

namespace vemlar::commands {

// Fails with "Failed to open tarball: …" when `archive` cannot be read as one,
// and "Extraction failed: …" for a broken archive or an entry with an
// absolute path, a ".." component, or a link pointing out of `into`.
std::expected<void, std::string> unpack_tarball(const std::filesystem::path& archive,
                                                const std::filesystem::path& into);

}  // namespace vemlar::commands
