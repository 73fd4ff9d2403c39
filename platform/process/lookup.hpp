#pragma once
// Finding a program by name the way Windows does for a bare name: the
// program's own folder first, then every folder of PATH in order.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vemlar::process {

// The folder of the running executable.
std::optional<std::filesystem::path> own_folder();

// The first executable regular file named `name` in the own folder or on PATH.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace vemlar::process
