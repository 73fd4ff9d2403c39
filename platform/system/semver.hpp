#pragma once
// Semantic versions (2.0.0): parsing, strictly, and their order.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vemlar::system {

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

// Major, minor, patch, then the pre-release part (a version with one orders
// below the same version without), then the build part, which the release
// order of the update check counts too: none orders below any.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace vemlar::system
