#pragma once
// Whole-file reads and writes, and folder creation, with every failure in the
// operating system's words.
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

// Every byte of `file`; a read that fails partway fails the whole call, so a
// file cut short never passes for its content.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& file);

// The folder the system names for temporary files ($TMPDIR, $TMP, $TEMP or
// $TEMPDIR, else /tmp). Unlike fs::temp_directory_path it need not exist yet.
std::filesystem::path system_temp_dir();

// Makes a rename or a new entry in `dir` durable: syncs the folder itself.
std::expected<void, std::string> sync_folder(const std::filesystem::path& dir);

// Makes `dir` and its missing parents; a folder already there is success.
// Fails with what mkdir reported: std::filesystem::create_directories words a
// name taken by a file as "Not a directory", which the system never said.
std::expected<void, std::string> make_folders(const std::filesystem::path& dir);

}  // namespace vemlar::system
