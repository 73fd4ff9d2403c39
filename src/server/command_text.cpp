/*
 * Turns arbitrary bytes into well-formed UTF-8, copying valid sequences unchanged and encoding a
 * replacement for the others.
 */
#include "server/command_text.hpp"

#include <unicode/utf8.h>

namespace vemlar::server {

std::string append_code_point(std::string out, UChar32 c) {
    char buffer[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, c);
    out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

std::string lossy_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto length = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes.data(), i, length, c);
        // U8_NEXT makes c negative for ill-formed input but still advances i, so the loop ends; a
        // replacement takes three bytes, so out may outgrow its reservation.
        if (c < 0) out = append_code_point(std::move(out), 0xFFFD);
        else out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

}  // namespace vemlar::server
