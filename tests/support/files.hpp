#pragma once
// Whole-file helpers for arranging and checking test fixtures.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace vemlar::test_support {

inline void write_file(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The file's bytes, or "" when it cannot be opened.
inline std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vemlar::test_support
