#pragma once
// A stand-in for a program the system starts by name ("wsl.exe",
// "powershell.exe"): it records the arguments of every call and answers with
// chosen bytes on each stream and a chosen exit code.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/fixtures.hpp"

namespace vemlar::test_support {

class FakeProgram {
public:
    FakeProgram(const std::filesystem::path& dir, std::string_view name) : dir_(dir / (std::string(name) + ".d")) {
        std::filesystem::create_directories(dir_);
        answer("", 0);
        write_script(dir / name,
                     "d=" + shell_quoted(dir_.string()) + "\n"
                     "{ for a in \"$@\"; do printf '%s\\0' \"$a\"; done; printf '\\036\\0'; } >> \"$d/calls\"\n"
                     "/bin/cat \"$d/stdout\"\n"
                     "/bin/cat \"$d/stderr\" >&2\n"
                     "exit $(/bin/cat \"$d/code\")\n");
    }

    void answer(std::string_view stdout_bytes, int exit_code, std::string_view stderr_bytes = "") const {
        write_file(dir_ / "stdout", stdout_bytes);
        write_file(dir_ / "stderr", stderr_bytes);
        write_file(dir_ / "code", std::to_string(exit_code));
    }

    // The arguments of every call so far, oldest first.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> calls(1);
        for (auto& field : split_nul_fields(read_file(dir_ / "calls"))) {
            if (field == "\x1e") calls.emplace_back();
            else calls.back().push_back(std::move(field));
        }
        calls.pop_back();  // the record after the last end marker is empty
        return calls;
    }

private:
    std::filesystem::path dir_;
};

// `units` as UTF-16 little-endian bytes.
inline std::string utf16le(std::u16string_view units) {
    std::string bytes;
    for (char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    return bytes;
}

}  // namespace vemlar::test_support
