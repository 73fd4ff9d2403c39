#pragma once
// URLs read the way the HTTP client itself reads them, so that a check made on
// the parts holds for the request that is sent.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vemlar::http {

struct Url {
    std::string scheme;  // lower case
    std::string host;    // as written, an IPv6 address in brackets
    std::uint16_t port = 0;  // the scheme's default when the URL names none
    std::string path;    // "/" at least
    std::string query;   // without "?", empty when absent
    std::string fragment;  // without "#", empty when absent
    std::string text;    // the whole URL, normalized: what is to be sent
};

// Any scheme with "//" and a host; the default ports of http, https, ws and wss
// are known, any other scheme must name its port.
std::expected<Url, std::string> parse_url(std::string_view text);

}  // namespace vemlar::http
