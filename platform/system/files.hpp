#pragma once
// Whole-file writes with every failure in the operating system's words.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vemlar::system {

// Writes every byte of `bytes` to `fd`, going on after interrupted and partial
// writes; a write that takes nothing is a failure.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Creates `file`, or truncates it if it exists, then writes `content` whole.
// The folder is not created.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& file, std::string_view content);

}  // namespace vemlar::system
