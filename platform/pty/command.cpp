/*
 * Merges the inherited environment with a builder's own variables, whose names displace inherited
 * entries.
 */
#include "pty/command.hpp"

#include <cstring>

extern char** environ;

namespace vemlar::pty {

std::vector<std::string> CommandBuilder::environment() const {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        // An entry without '=' has no name to compare and is dropped.
        if (!eq) continue;
        if (env_.contains(std::string(*entry, static_cast<std::size_t>(eq - *entry)))) continue;
        out.emplace_back(*entry);
    }
    for (const auto& [name, value] : env_) out.push_back(name + "=" + value);
    return out;
}

}  // namespace vemlar::pty
