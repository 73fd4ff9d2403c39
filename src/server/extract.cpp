/*
 * Turns raw parts of a request into checked values, or into the response that refuses them. A path
 * parameter is percent-decoded first and checked as UTF-8 afterwards, because escapes can spell
 * bytes that are not valid text. For bodies, the json_body template tests the content type before
 * it reads anything, and the two rejection builders supply its 415, 400 and 422 answers.
 */
#include "server/extract.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace vemlar::server {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // The bound keeps both digits inside the text: "%41" passes with 2 < 3, while a trailing
        // "%4" is copied unchanged.
        if (raw[i] == '%' && i + 2 < raw.size()) {
            const int high = hex_value(raw[i + 1]), low = hex_value(raw[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, a slash. Output is not scanned again, so "%2541"
                // ends as "%41".
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(raw[i]);
    }
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::expected<std::string, Response> path_param(const Request& request, std::string_view name) {
    // Every parameter of the route is decoded, in order, so the first faulty one is named.
    for (const auto& param : request.params) {
        std::string decoded = percent_decode(param.raw);
        if (!text::is_valid_utf8(decoded))
            return std::unexpected(
                plain_text(http::status::bad_request, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", param.name)));
        // A match ends the loop, so parameters after it are not decoded by this call.
        if (param.name == name) return decoded;
    }
    return std::unexpected(empty_response(http::status::internal_server_error));
}

bool is_json_content_type(const HttpRequest& message) {
    const auto found = message.find(http::field::content_type);
    if (found == message.end()) return false;
    const std::string_view value = found->value();
    // Without a ';' find gives npos and substr keeps the whole value.
    const std::string mime = lower(trim(value.substr(0, value.find(';'))));
    const auto slash = mime.find('/');
    if (slash == std::string::npos || mime.substr(0, slash) != "application") return false;
    const std::string_view subtype = std::string_view(mime).substr(slash + 1);
    // The size test refuses a bare "+json", which has exactly 5 characters.
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

Response content_type_rejection() {
    return plain_text(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
}

Response json_rejection(const JsonBodyError& error) {
    if (error.kind == JsonBodyError::Kind::Syntax)
        return plain_text(http::status::bad_request,
                          fmt::format("Failed to parse the request body as JSON: {}", error.reason));
    return plain_text(http::status::unprocessable_entity,
                      fmt::format("Failed to deserialize the JSON body into the target type: {}", error.reason));
}

}  // namespace vemlar::server
