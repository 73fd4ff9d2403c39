// Minisign public-key and signature files, as the updater's settings and the
// release document carry them (plain, and in base64).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/minisign.hpp"

using namespace vemlar::updater;

namespace {

template <typename T>
void check_refusal(const std::expected<T, std::string>& parsed) {
    if (!parsed && parsed.error().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    const auto key = parse_public_key(file);
    const auto signature = parse_signature(file);
    check_refusal(key);
    check_refusal(signature);
    check_refusal(decode_public_key(file));
    check_refusal(decode_signature(file));
    // A parsed signature is checked against a key that did not make it: always refused.
    if (signature) {
        PublicKey other;
        other.key_id = signature->key_id;
        other.key.fill(0x5a);
        if (verify(other, *signature, file)) std::abort();
    }
    if (key) (void)key_id_text(key->key_id);
    return 0;
}
