#pragma once
// The two texts the configuration parses while it is built: a URL and a
// semantic version.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // empty when absent
    std::string build;        // empty when absent

    bool operator==(const SemVer&) const = default;
};

// Semantic Versioning 2.0.0, strictly: no leading zeros, no "v" prefix.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace vemlar::context
