/*
 * Splits a URL with libcurl's own parser and copies the parts into a Url, filling in the port and
 * path where the text leaves them out. Each failure comes back as an error text.
 */
#include "http/url.hpp"

#include <charconv>
#include <memory>

#include <curl/curl.h>

namespace vemlar::http {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// An absent part reads as empty text. curl allocates the value, so it is copied and then released
// with curl_free.
std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value) return {};
    std::string text(value);
    curl_free(value);
    return text;
}

std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 0;
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return std::unexpected("out of memory");
    const std::string copy(text);
    // The flag admits schemes curl cannot transfer itself, which default_port or an explicit port
    // then has to serve.
    if (auto code = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
        code != CURLUE_OK)
        return std::unexpected(curl_url_strerror(code));
    Url url;
    url.scheme = part(handle.get(), CURLUPART_SCHEME);
    url.host = part(handle.get(), CURLUPART_HOST);
    if (url.host.empty()) return std::unexpected("the URL names no host");
    const std::string port = part(handle.get(), CURLUPART_PORT);
    if (port.empty()) {
        url.port = default_port(url.scheme);
        if (url.port == 0) return std::unexpected("the URL names no port");
    } else if (auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), url.port);
               error != std::errc() || end != port.data() + port.size()) {
        return std::unexpected("the URL's port is out of range");
    }
    url.path = part(handle.get(), CURLUPART_PATH);
    if (url.path.empty()) url.path = "/";
    url.query = part(handle.get(), CURLUPART_QUERY);
    url.fragment = part(handle.get(), CURLUPART_FRAGMENT);
    url.text = part(handle.get(), CURLUPART_URL);
    return url;
}

}  // namespace vemlar::http
