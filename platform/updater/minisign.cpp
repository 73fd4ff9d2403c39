/*
 * Reads minisign key and signature texts and checks a package against them with libsodium. The
 * decode functions remove an outer layer of base64 and hand the text to the parse functions, which
 * split it into lines, check the count and comment prefixes, and cut the decoded bytes into fixed
 * fields. verify() then works on the parsed structures alone: first the key ids, then the
 * signature over the package, then the global signature over that signature and its trusted
 * comment. Errors come back as text, and no result is partly filled.
 */
#include "updater/minisign.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace vemlar::updater {
namespace {

// The trailing space belongs to the prefix, so a line that ends right after the colon is refused.
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// Lines split at "\n" (a "\r" before it is dropped, as files saved on Windows
// have it); a final line break is optional.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // A final "\n" leaves the text empty and adds no line, but a blank line counts: "a\n" gives
    // one line and "a\n\n" gives two. The exact line counts in the parsers therefore refuse extra
    // blank lines at the end.
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Standard base64, with or without its "=" padding, and nothing else.
std::expected<std::string, std::string> base64_decode(std::string_view text, std::string_view what) {
    // Called here and in verify() since either may be the first use of libsodium; repeated calls
    // are harmless and return 1, hence the test for below zero.
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));
    const int variant = text.ends_with('=') ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    // Room for the decoded bytes with some to spare, also when the length is no multiple of 4: 99
    // unpadded characters hold 74 bytes, and 99 / 4 * 3 + 3 is 75.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character and still reports
    // success, so the end must be compared with the end of the text. No characters are set to be
    // ignored, so a space or line break inside is an error.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, &end, variant) != 0 ||
        end != text.data() + text.size())
        return std::unexpected(fmt::format("{} is not valid base64", what));
    bytes.resize(length);
    return bytes;
}

// Reads exactly N bytes without looking at the size of `bytes`; callers check the decoded length
// first.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
}

std::expected<void, std::string> check_comment(std::string_view line, std::string_view prefix, std::string_view what) {
    // The message drops the last two characters of the prefix, its ": ", and so speaks of the
    // "untrusted comment" line.
    if (!line.starts_with(prefix))
        return std::unexpected(fmt::format("{}: its {} line does not start with \"{}\"", what, prefix.substr(0, prefix.size() - 2), prefix));
    return {};
}

}  // namespace

std::string key_id_text(const KeyId& id) {
    std::string text;
    // Goes from the last byte to the first, as the id is a little-endian number: bytes 01 02 00 00
    // 00 00 00 00 give "0000000000000201", trimmed below to "201". The bound of size - 1 there
    // keeps one digit, so an id of zeros prints as "0".
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte) text += fmt::format("{:02X}", *byte);
    // The tool prints the id as one number, without leading zeros.
    text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
    return text;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file) {
    constexpr std::string_view what = "the update public key";
    const auto lines = split_lines(file);
    if (lines.size() != 2)
        return std::unexpected(fmt::format("{} has {} lines; a minisign public key has 2", what, lines.size()));
    if (auto ok = check_comment(lines[0], UNTRUSTED_PREFIX, what); !ok) return std::unexpected(ok.error());
    auto bytes = base64_decode(lines[1], fmt::format("the key line of {}", what));
    if (!bytes) return std::unexpected(bytes.error());
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42. The fixed offsets below depend on
    // this check.
    if (bytes->size() != 42)
        return std::unexpected(fmt::format("{} holds {} bytes; a minisign public key holds 42", what, bytes->size()));
    if (!bytes->starts_with("Ed"))
        return std::unexpected(fmt::format("{} is not an Ed25519 key (its algorithm reads \"{}\")", what,
                                           std::string_view(*bytes).substr(0, 2)));
    PublicKey key;
    copy_to(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_to(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view file) {
    constexpr std::string_view what = "the update signature";
    const auto lines = split_lines(file);
    if (lines.size() != 4)
        return std::unexpected(fmt::format("{} has {} lines; a minisign signature has 4", what, lines.size()));
    if (auto ok = check_comment(lines[0], UNTRUSTED_PREFIX, what); !ok) return std::unexpected(ok.error());
    if (auto ok = check_comment(lines[2], TRUSTED_PREFIX, what); !ok) return std::unexpected(ok.error());

    auto bytes = base64_decode(lines[1], fmt::format("the signature line of {}", what));
    if (!bytes) return std::unexpected(bytes.error());
    // 2 bytes of algorithm, 8 of key id and 64 of signature make 74, cut at offsets 0, 2 and 10.
    if (bytes->size() != 74)
        return std::unexpected(fmt::format("{} holds {} bytes; a minisign signature holds 74", what, bytes->size()));
    Signature signature;
    // The two marks differ only in the case of the second letter, so the comparison must stay
    // case-sensitive.
    const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
    if (algorithm == "ED") signature.algorithm = SignatureAlgorithm::hashed;
    else if (algorithm == "Ed") signature.algorithm = SignatureAlgorithm::legacy;
    else return std::unexpected(fmt::format("{} uses an unknown algorithm", what));
    copy_to(signature.key_id, std::string_view(*bytes).substr(2, 8));
    copy_to(signature.signature, std::string_view(*bytes).substr(10, 64));

    // Copied into a string of its own, because the lines are views into the caller's text, which
    // decode_signature() drops on return.
    signature.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    auto global = base64_decode(lines[3], fmt::format("the global signature of {}", what));
    if (!global) return std::unexpected(global.error());
    if (global->size() != 64)
        return std::unexpected(
            fmt::format("the global signature of {} holds {} bytes; it must hold 64", what, global->size()));
    copy_to(signature.global_signature, *global);
    return signature;
}

std::expected<PublicKey, std::string> decode_public_key(std::string_view base64) {
    // The outer layer wraps the whole file text, comment line included; the key line inside is
    // base64 again, so two decodings take place.
    auto file = base64_decode(base64, "the update public key");
    if (!file) return std::unexpected(file.error());
    return parse_public_key(*file);
}

std::expected<Signature, std::string> decode_signature(std::string_view base64) {
    auto file = base64_decode(base64, "the update signature");
    if (!file) return std::unexpected(file.error());
    return parse_signature(*file);
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));
    // Comparing ids first gives a message that names both keys, where the signature check could
    // only report a mismatch.
    if (signature.key_id != key.key_id)
        return std::unexpected(fmt::format("the update was signed with key {}, but this program trusts key {}",
                                           key_id_text(signature.key_id), key_id_text(key.key_id)));

    const auto* message = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t message_length = data.size();
    // Declared outside the branch because `message` may point into it until the signature check.
    // Its 64 bytes are the full BLAKE2b output, made without a key.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    if (signature.algorithm == SignatureAlgorithm::hashed) {
        crypto_generichash(hash.data(), hash.size(), message, message_length, nullptr, 0);
        message = hash.data();
        message_length = hash.size();
    }
    if (crypto_sign_verify_detached(signature.signature.data(), message, message_length, key.key.data()) != 0)
        return std::unexpected(std::string("the update signature does not match the package"));

    // The trusted comment is signed together with the signature it follows.
    std::string global(signature.signature.begin(), signature.signature.end());
    // The signed message is the 64 raw signature bytes followed directly by the comment without
    // its prefix: a 20-character comment gives 84 bytes. Adding a separator or the prefix would
    // make the check fail.
    global += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                    key.key.data()) != 0)
        return std::unexpected(std::string("the trusted comment of the update signature has been altered"));
    return {};
}

}  // namespace vemlar::updater
