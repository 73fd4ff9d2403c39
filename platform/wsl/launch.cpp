/*
 * Pure translation with no process started and no file read: parse_command_line turns the
 * arguments into an Invocation, exec_line wraps its command into a bwrap argument vector for the
 * chosen distribution, and quiet_listing encodes names for output. The caller looks up the
 * distribution between the first two steps, since the parser checks only the shape of the line and
 * not whether the name exists.
 */
#include "wsl/launch.hpp"

#include <unicode/utf8.h>

namespace vemlar::wsl {
namespace {

void append_unit(std::string& out, std::uint16_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
}

void append_utf16le(std::string& out, const std::string& text) {
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        // U8_NEXT gives a negative value for ill-formed UTF-8; U+FFFD takes its place so a bad
        // name still lists.
        if (c < 0) c = 0xFFFD;
        if (c > 0xFFFF) {
            // 0xD7C0 is 0xD800 minus (0x10000 >> 10), which saves subtracting 0x10000 first.
            // U+1F600 gives 0xD7C0 + 0x7D = 0xD83D, then 0xDC00 | 0x200 = 0xDE00.
            append_unit(out, static_cast<std::uint16_t>(0xD7C0 + (c >> 10)));
            append_unit(out, static_cast<std::uint16_t>(0xDC00 | (c & 0x3FF)));
        } else {
            append_unit(out, static_cast<std::uint16_t>(c));
        }
    }
}

}  // namespace

Invocation parse_command_line(const std::vector<std::string>& args) {
    Invocation invocation;
    if (args == std::vector<std::string>{"--list", "--quiet"}) {
        invocation.action = Invocation::Action::List;
        return invocation;
    }
    if (args.size() < 2 || args[0] != "-d") return invocation;
    invocation.distribution = args[1];
    std::size_t at = 2;
    if (at == args.size()) {
        invocation.action = Invocation::Action::Shell;
        return invocation;
    }
    if (args.size() > at + 1 && args[at] == "--user" && args[at + 1] == "root") {
        invocation.as_root = true;
        at += 2;
    }
    // A "--" with no program after it, or any other word here, leaves the action at its default,
    // Usage, even when as_root is already set.
    if (at < args.size() && args[at] == "--" && at + 1 < args.size()) {
        invocation.action = Invocation::Action::Run;
        invocation.command.assign(args.begin() + static_cast<std::ptrdiff_t>(at + 1), args.end());
    }
    return invocation;
}

std::vector<std::string> exec_line(const Distribution& distribution, const std::vector<std::string>& command,
                                   bool as_root, bool is_root) {
    // Both kinds see the host's "/" under "/mnt" (host_files.hpp); only a
    // sandbox has its own /usr/local and /tmp.
    std::vector<std::string> line = {"bwrap", "--dev-bind", "/", "/", "--bind", "/", "/mnt"};
    // bwrap applies its mounts in order, so these must follow the bind of "/", which would
    // otherwise cover them.
    if (distribution.kind == Kind::Sandbox)
        line.insert(line.end(), {"--bind", distribution.usr_local().string(), "/usr/local",
                                 "--bind", distribution.tmp().string(), "/tmp"});
    if (as_root && !is_root) line.insert(line.end(), {"--unshare-user", "--uid", "0", "--gid", "0"});
    line.push_back("--");
    line.insert(line.end(), command.begin(), command.end());
    return line;
}

std::string quiet_listing(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        append_utf16le(out, name);
        append_utf16le(out, "\r\n");
    }
    return out;
}

}  // namespace vemlar::wsl
