#pragma once
// Finding a program by name the way Windows does for a bare name: the
// program's own folder first, then every folder of PATH in order.
#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vemlar::process {

// The folder of the running executable.
std::optional<std::filesystem::path> own_folder();

// The first executable regular file named `name` in the own folder or on PATH.
std::optional<std::filesystem::path> find_program(std::string_view name);

// What to start for `program`: a path (anything holding a '/') as it is, a
// bare name through `find_program`; "No such file or directory" otherwise.
std::expected<std::string, std::string> resolve_program(const std::string& program);

}  // namespace vemlar::process
