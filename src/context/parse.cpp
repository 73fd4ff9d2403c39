#include "context/parse.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

namespace vemlar::context {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool valid_scheme(std::string_view s) {
    if (s.empty() || !is_alpha(s.front())) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

bool valid_host(std::string_view h) {
    if (h.empty()) return false;
    return std::all_of(h.begin(), h.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
    });
}

bool no_controls_or_blanks(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

}  // namespace

std::string Url::to_string() const {
    std::string out = scheme + "://" + host;
    if (port) out += ":" + std::to_string(*port);
    out += path;
    if (!query.empty()) out += "?" + query;
    if (!fragment.empty()) out += "#" + fragment;
    return out;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid URL \"{}\": {}", text, why));
    };
    if (!no_controls_or_blanks(text)) return fail("contains white space or control characters");
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return fail("not an absolute URL with an authority");
    Url url;
    const auto scheme = text.substr(0, sep);
    if (!valid_scheme(scheme)) return fail("bad scheme");
    std::transform(scheme.begin(), scheme.end(), std::back_inserter(url.scheme), lower);

    auto rest = text.substr(sep + 3);
    const auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos) return fail("credentials are not accepted");

    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        const auto digits = authority.substr(colon + 1);
        authority = authority.substr(0, colon);
        if (!digits.empty()) {
            unsigned value = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535)
                return fail("bad port");
            url.port = static_cast<std::uint16_t>(value);
        }
    }
    if (!valid_host(authority)) return fail("bad host");
    std::transform(authority.begin(), authority.end(), std::back_inserter(url.host), lower);

    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        url.query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    url.path = rest.empty() ? "/" : std::string(rest);
    return url;
}

namespace {

std::expected<std::uint64_t, std::string> numeric_part(std::string_view part, std::string_view name) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_digit))
        return std::unexpected(fmt::format("{} is not a number", name));
    if (part.size() > 1 && part.front() == '0') return std::unexpected(fmt::format("{} has a leading zero", name));
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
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
        if (numeric_rule && id.size() > 1 && id.front() == '0' && std::all_of(id.begin(), id.end(), is_digit))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid version \"{}\": {}", text, why));
    };
    SemVer v;
    auto core = text;
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = core.substr(plus + 1);
        if (!valid_identifiers(v.build, false)) return fail("bad build metadata");
        core = core.substr(0, plus);
    }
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

}  // namespace vemlar::context
