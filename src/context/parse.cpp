/*
 * Splits the text of an absolute URL into its parts and joins them again. parse_url takes the
 * scheme and authority from the left, then cuts the port off the authority and the fragment and
 * query off the remainder. ASCII-only helpers check the pieces, and the first broken rule ends the
 * parse with an error quoting the whole text. Nothing is percent-decoded, so path, query and
 * fragment keep the bytes they were given.
 */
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

bool is_hex(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// A name or IPv4 address, or an IPv6 address in brackets.
bool valid_host(std::string_view h) {
    // "[]" is too short for this branch and fails below, because a bracket is no name character.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
        h = h.substr(1, h.size() - 2);
        return std::all_of(h.begin(), h.end(), [](char c) { return is_hex(c) || c == ':' || c == '.'; });
    }
    if (h.empty()) return false;
    return std::all_of(h.begin(), h.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
    });
}

bool no_controls_or_blanks(std::string_view s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

}  // namespace

std::string Url::to_string() const {
    std::string out = scheme + "://" + host;
    // A port is printed whenever one was given, even the scheme's default.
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
    // substr(npos) would throw, so a URL that ends with its authority gets an empty remainder
    // here.
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos) return fail("credentials are not accepted");

    // The colons of an IPv6 host come before its "]"; a port's after it.
    if (const auto colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        // "[::1]:80" gives the digits "80", while "[::1]" never gets here because a "]" follows
        // its last colon.
        const auto digits = authority.substr(colon + 1);
        authority = authority.substr(0, colon);
        if (!digits.empty()) {
            unsigned value = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // "80x" stops before the end and "70000" exceeds the range, so both are refused; a
            // bare "host:" simply has no port.
            if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535)
                return fail("bad port");
            url.port = static_cast<std::uint16_t>(value);
        }
    }
    if (!valid_host(authority)) return fail("bad host");
    std::transform(authority.begin(), authority.end(), std::back_inserter(url.host), lower);

    // The fragment must go first, since a "?" after "#" belongs to it: "/a#b?c" gives path "/a",
    // fragment "b?c" and no query.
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

}  // namespace vemlar::context
