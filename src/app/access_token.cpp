#include "app/access_token.hpp"

#include <string_view>

#include <sodium.h>

namespace vemlar::app {

std::string make_access_token() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Safe to repeat; makes the generator thread-safe before first use.
    if (::sodium_init() < 0) std::abort();
    std::string token(ACCESS_TOKEN_LENGTH, '\0');
    for (auto& c : token) c = alphabet[::randombytes_uniform(alphabet.size())];
    return token;
}

}  // namespace vemlar::app
