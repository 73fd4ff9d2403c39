/*
 * Draws 16 random bytes, stamps the UUID version and variant bits, and prints them as hexadecimal.
 */
#include "server/uuid.hpp"

#include <array>
#include <cstdint>

#include <sodium.h>

namespace vemlar::server {

std::string new_uuid_v4() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::array<std::uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // The third group therefore starts with 4 and the fourth with 8, 9, a or b; a byte 0x3A
    // becomes 0x4A here.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);

    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Gives groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace vemlar::server
