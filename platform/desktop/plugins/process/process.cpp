/*
 * Lets the page end or restart the application. Restart reads the current arguments with
 * own_arguments, starts a detached copy, and exits only if that worked.
 */
#include "desktop/plugins/process/process.hpp"

#include <fstream>
#include <iterator>

#include "process/command.hpp"

namespace vemlar::desktop::process_control {

std::expected<std::vector<std::string>, std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || text.empty()) return std::unexpected("cannot read this program's arguments");
    std::vector<std::string> args;
    // Each argument ends with a zero byte, so "a\0\0b\0" gives "a", "" and "b": empty arguments
    // are kept, and the last zero adds none.
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

void add_commands(PageCommandTable& table) {
    table.emplace("plugin:process|exit", [](PageCall& c) {
        auto code = page_argument_or<std::int32_t>(c.call, "code", 0);
        if (!code) return c.call.responder.reject(code.error());
        // Replies before exit is requested, so the page's call is settled first.
        c.call.responder.resolve(nullptr);
        c.call.app.exit(*code);
    });
    table.emplace("plugin:process|restart", [](PageCall& c) {
        // A successful result holds at least one entry, which the erase of the program name below
        // relies on.
        auto args = own_arguments();
        if (!args) return c.call.responder.reject(args.error());
        // The same program file this process runs, even if its path has
        // changed since, with the same arguments; the new program is on its
        // own before this one ends.
        args->erase(args->begin());
        auto started = process::spawn_detached({"/proc/self/exe", std::move(*args)});
        // A failed start leaves this process running.
        if (!started) return c.call.responder.reject(fmt::format("failed to restart: {}", started.error()));
        c.call.responder.resolve(nullptr);
        c.call.app.exit(0);
    });
}

}  // namespace vemlar::desktop::process_control
