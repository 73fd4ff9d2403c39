/*
 * Parses version text into a SemVer and orders two of them. The parser cuts from the right: build
 * metadata first, then the pre-release, then the three numbers, and the first bad part decides the
 * error. The comparison goes from the left and does not validate, so it expects identifiers in the
 * form the parser accepts. Build metadata is the last tie-breaker, so versions that differ just in
 * it do not compare equal.
 */
#include "system/semver.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace vemlar::system {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::expected<std::uint64_t, std::string> numeric_part(std::string_view part, std::string_view name) {
    if (!all_digits(part)) return std::unexpected(fmt::format("{} is not a number", name));
    // A lone "0" passes, "01" does not.
    if (part.size() > 1 && part.front() == '0') return std::unexpected(fmt::format("{} has a leading zero", name));
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The text is known to be digits, so the failure left is a value beyond 64 bits, such as
    // 18446744073709551616.
    if (ec != std::errc{}) return std::unexpected(fmt::format("{} is too large", name));
    return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones in a pre-release
// part may not have leading zeros.
bool valid_identifiers(std::string_view part, bool numeric_rule) {
    if (part.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = part.find('.', start);
        const auto id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        if (!std::all_of(id.begin(), id.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '-'; }))
            return false;
        // With the rule on, "rc.01" is refused while "rc.0" and "rc.01a" pass; build metadata is
        // checked with it off.
        if (numeric_rule && id.size() > 1 && id.front() == '0' && all_digits(id)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Numeric identifiers by value (of any length), below alphanumeric ones,
// which compare in ASCII order.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_num = all_digits(a), b_num = all_digits(b);
    if (a_num && b_num) {
        // Keeps the last digit, so "000" becomes "0" rather than empty.
        auto strip = [](std::string_view s) {
            while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
            return s;
        };
        a = strip(a);
        b = strip(b);
        // Without leading zeros the longer number is the larger: "10" beats "9" by length. Nothing
        // is converted, so no number can overflow.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// Identifier by identifier; a list that is a prefix of the other orders below it.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    while (true) {
        const auto a_dot = a.find('.'), b_dot = b.find('.');
        if (auto order = compare_identifier(a.substr(0, a_dot), b.substr(0, b_dot)); order != 0) return order;
        const bool a_more = a_dot != std::string_view::npos, b_more = b_dot != std::string_view::npos;
        // Equal so far, and at least one list has ended: "alpha" orders below "alpha.1", and two
        // lists ending together are equal.
        if (!a_more || !b_more) return a_more <=> b_more;
        a.remove_prefix(a_dot + 1);
        b.remove_prefix(b_dot + 1);
    }
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid version \"{}\": {}", text, why));
    };
    SemVer v;
    auto core = text;
    // The '+' must be handled before the '-', because build metadata may hold dashes: "1.0.0+a-b"
    // has no pre-release.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = core.substr(plus + 1);
        if (!valid_identifiers(v.build, false)) return fail("bad build metadata");
        core = core.substr(0, plus);
    }
    // The first dash is the separator and later ones belong to the pre-release: "1.0.0-a-b" gives
    // "a-b".
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre_release = core.substr(dash + 1);
        if (!valid_identifiers(v.pre_release, true)) return fail("bad pre-release");
        core = core.substr(0, dash);
    }
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    const char* names[] = {"major", "minor", "patch"};
    for (int i = 0; i < 3; ++i) {
        const auto dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return fail("expected major.minor.patch");
        auto number = numeric_part(core.substr(0, dot), names[i]);
        if (!number) return fail(number.error());
        *fields[i] = *number;
        core = i < 2 ? core.substr(dot + 1) : std::string_view{};
    }
    return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (auto order = a.major <=> b.major; order != 0) return order;
    if (auto order = a.minor <=> b.minor; order != 0) return order;
    if (auto order = a.patch <=> b.patch; order != 0) return order;
    // A pre-release comes before its release: 1.0.0-rc is less than 1.0.0.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (!a.pre_release.empty())
        if (auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0) return order;
    // Having build metadata ranks higher than having none: 1.0.0 is less than 1.0.0+a.
    if (a.build.empty() || b.build.empty()) return !a.build.empty() <=> !b.build.empty();
    return compare_identifiers(a.build, b.build);
}

}  // namespace vemlar::system
