#pragma once
// What the program knows of the system it was built for and runs on.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vemlar::system {

// The name of the operating system this build is for, as error texts name it.
#if defined(_WIN32)
inline constexpr std::string_view OS_NAME = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view OS_NAME = "macos";
#else
inline constexpr std::string_view OS_NAME = "linux";
#endif

// The processor architecture the kernel reports ("x86_64", "aarch64"), or ""
// when it cannot be asked.
std::string machine_name();

// $XDG_DATA_HOME when set to an absolute path, else $HOME/.local/share.
std::optional<std::filesystem::path> user_data_dir();

}  // namespace vemlar::system
