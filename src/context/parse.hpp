#pragma once
// The two texts the configuration parses while it is built: a URL and a
// semantic version.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "system/semver.hpp"

namespace vemlar::context {

struct Url {
    std::string scheme;  // lower case
    std::string host;    // lower case
    std::optional<std::uint16_t> port;
    std::string path;    // "/" at least
    std::string query;   // without "?"
    std::string fragment;

    std::string to_string() const;
    bool operator==(const Url&) const = default;
};

// Absolute hierarchical URLs ("scheme://host[:port][/path][?query][#fragment]").
std::expected<Url, std::string> parse_url(std::string_view text);

// Semantic versions live with the system layer, where the self-updater orders them too.
using system::SemVer;
using system::parse_semver;

}  // namespace vemlar::context
