#pragma once
// Installing a verified portable archive over the running program's folder:
// unpacked beside it, swapped in at once, and started.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vemlar::updater {

struct InstallPlace {
    std::filesystem::path folder;      // the program's folder, e.g. /opt/vemlar-desktop
    std::filesystem::path executable;  // the program, relative to `folder`: "bin/vemlar-desktop"
};

// The folder of the running executable's "bin" folder.
std::expected<InstallPlace, std::string> running_program_place();

// Unpacks `archive` (a gzip-compressed tar holding one top folder) into a new
// folder beside `place.folder`, swaps the two folders atomically, starts the
// new program and removes the old folder. On any failure the old folder is
// left as it was.
std::expected<void, std::string> install_portable(std::string_view archive, const InstallPlace& place);

}  // namespace vemlar::updater
