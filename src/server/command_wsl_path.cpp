/*
 * Rewrites absolute Windows paths as paths under /mnt. is_windows_absolute decides which inputs
 * qualify: host_path_in_wsl hands the others to wsl::host_file_path, and map_wsl_args returns them
 * as they are. to_wsl_path makes no such check itself, so a caller that may hold another kind of
 * path must ask first.
 */
#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "server/command_args.hpp"
#include "server/command_text.hpp"
#include "wsl/host_files.hpp"

namespace vemlar::server {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The full lower-case mapping, which for a few characters (U+0130) is longer
// than the character itself.
std::string full_lower(UChar32 c) {
    // Two units hold a surrogate pair, for a character beyond U+FFFF. If the mapping fails, the
    // character is kept in its own case.
    UChar source[2];
    int32_t length = 0;
    U16_APPEND_UNSAFE(source, length, c);
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lowered, 8, source, length, "", &status);
    if (U_FAILURE(status)) return append_code_point({}, c);
    std::string out;
    for (int32_t i = 0; i < n;) {
        UChar32 unit;
        U16_NEXT(lowered, i, n, unit);
        out = append_code_point(std::move(out), unit);
    }
    return out;
}

}  // namespace

std::string to_wsl_path(const std::filesystem::path& path) {
    const std::string text = lossy_text(path.native());
    const auto length = static_cast<int32_t>(text.size());
    // An empty path keeps this default and gives "/mnt/c".
    std::string drive = "c";
    int32_t rest = 0;
    if (length > 0) {
        UChar32 first;
        int32_t i = 0;
        U8_NEXT(text.data(), i, length, first);
        drive = full_lower(first < 0 ? 0xFFFD : first);
        // Skips the whole leading run of letters, then the colons after it, though only the first
        // character names the drive: "C:\Users\me" leaves the tail "\Users\me" and gives
        // "/mnt/c/Users/me".
        for (int32_t at = 0; at < length;) {
            UChar32 c;
            int32_t next = at;
            U8_NEXT(text.data(), next, length, c);
            if (c < 0 || !u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) break;
            rest = at = next;
        }
        while (rest < length && text[rest] == ':') ++rest;
    }
    std::string tail = text.substr(static_cast<std::size_t>(rest));
    for (char& c : tail)
        if (c == '\\') c = '/';
    return "/mnt/" + drive + tail;
}

std::string host_path_in_wsl(const std::filesystem::path& path) {
    if (is_windows_absolute(lossy_text(path.native()))) return to_wsl_path(path);
    return wsl::host_file_path(path);
}

bool is_windows_absolute(std::string_view path) {
    const auto ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // The separator is required: "C:name" depends on the drive's current directory, so it is not
    // absolute.
    if (path.size() >= 3 && ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2])) return true;
    if (path.starts_with("\\\\?\\")) return true;  // verbatim: backslashes only
    if (path.size() < 3 || !is_separator(path[0]) || !is_separator(path[1])) return false;
    if (path[2] == '.' && path.size() >= 4 && is_separator(path[3])) return true;  // device
    // UNC: "\\server\share", neither name empty; "\\server" alone names no share.
    const auto after_server = std::find_if(path.begin() + 2, path.end(), is_separator);
    // In "\\server\share" the search from index 2 stops at the separator before "share";
    // "\\\share" fails here for its empty server name.
    if (after_server == path.begin() + 2 || after_server == path.end()) return false;
    const auto share = after_server + 1;
    return share != path.end() && !is_separator(*share);
}

std::string map_wsl_args(std::string_view argument) {
    // "C:/x" is absolute too but has no backslash, so it passes through unchanged, while "C:\x"
    // becomes "/mnt/c/x".
    if (is_windows_absolute(argument) && argument.find('\\') != std::string_view::npos)
        return to_wsl_path(std::filesystem::path(argument));
    return std::string(argument);
}

}  // namespace vemlar::server
