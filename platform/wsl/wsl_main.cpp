// A stand-in for Windows' "wsl.exe", for the command lines this program uses.
// See registry.hpp for where distributions live and what each one sees.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

#include "wsl/launch.hpp"
#include "wsl/registry.hpp"

namespace {

using namespace vemlar::wsl;

// Returns the exit code, so callers can report and leave in one statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "wsl.exe: %s\n", message.c_str());
    return 1;
}

int list(const std::optional<std::filesystem::path>& root) {
    std::error_code ec;
    // A missing registry is an error, while an existing but empty one prints nothing and succeeds.
    if (!root || !std::filesystem::is_directory(*root, ec)) return fail("no distributions are installed");
    const auto text = quiet_listing(list_distributions(*root));
    // Written by length because UTF-16 text holds zero bytes, at which a C string function would
    // stop.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

std::string login_shell() {
    // An account without an entry, or with an empty shell field, falls through to /bin/sh.
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_shell && *entry->pw_shell)
        return entry->pw_shell;
    return "/bin/sh";
}

// Replaces this process, so the program keeps the terminal and its exit code
// becomes ours.
int exec(const std::vector<std::string>& line) {
    std::vector<char*> argv;
    // The pointers borrow from `line`, which must stay unchanged until execvp; the cast only
    // satisfies its signature, as it does not modify the strings.
    for (const auto& arg : line) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Text still buffered by stdio would be lost when the process image is replaced.
    std::fflush(stdout);
    ::execvp(argv[0], argv.data());
    // Reached only when execvp fails, for instance when bwrap is not on the PATH.
    return fail(line.front() + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto invocation = parse_command_line(args);
    const auto root = registry_root();
    if (invocation.action == Invocation::Action::Usage)
        return fail("usage: wsl.exe --list --quiet | -d NAME [--user root] [-- PROGRAM ARGS...]");
    if (invocation.action == Invocation::Action::List) return list(root);
    const auto distribution = root ? find_distribution(*root, invocation.distribution) : std::nullopt;
    if (!distribution) return fail("there is no distribution named '" + invocation.distribution + "'");
    const bool is_root = ::geteuid() == 0;
    // Only a sandbox gets root through a user namespace; in a host distribution the caller must
    // already be root.
    if (invocation.as_root && !is_root && distribution->kind == Kind::Host)
        return fail("cannot run as root in a host distribution");
    auto command = invocation.command;
    if (invocation.action == Invocation::Action::Shell) command = {login_shell(), "-l"};
    return exec(exec_line(*distribution, command, invocation.as_root, is_root));
}
