#pragma once
// Release archives made at test time: gzip-compressed tar files written with
// libarchive, holding the tool's tree or anything a test needs to refuse.
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/tgz.hpp"

namespace vemlar::test_support {

// The release archive's layout: "vemlar/bin/vemlar" holding `tool`.
inline void write_tool_archive(const std::filesystem::path& file, const std::string& tool) {
    write_tgz(file, {{TarEntry::folder, "vemlar", "", 0755},
                     {TarEntry::folder, "vemlar/bin", "", 0755},
                     {TarEntry::file, "vemlar/bin/vemlar", tool, 0755}});
}

// The fixture tool's bytes.
inline std::string fixture_tool() { return read_file(VEMLAR_FIXTURE_TOOL); }

}  // namespace vemlar::test_support
