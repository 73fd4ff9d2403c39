// The percent-decoding of path parameters, and the test that sends a request
// target to one of the two WebSocket routes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/extract.hpp"
#include "server/router.hpp"
#include "text/utf8.hpp"

using namespace vemlar::server;

namespace {

std::string percent_encode(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back('%');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::expected<std::string, Response> decode(std::string_view raw) {
    static const HttpRequest message;
    Request request{message, {}, {{"sessionId", std::string(raw)}}};
    return path_param(request, "sessionId");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    (void)is_websocket_path(raw);

    const auto decoded = decode(raw);
    if (!decoded) {
        if (decoded.error().result() != http::status::bad_request) std::abort();
        return 0;
    }
    // What comes out is text, and encoding it whole and decoding again gives it back.
    if (!vemlar::text::is_valid_utf8(*decoded)) std::abort();
    if (raw.find('%') == std::string_view::npos && *decoded != raw) std::abort();
    const auto again = decode(percent_encode(*decoded));
    if (!again || *again != *decoded) std::abort();
    return 0;
}
