#pragma once
// Minisign public keys and signatures with Ed25519, read strictly: the forms
// the minisign tool writes, and nothing else.
//
// The parse functions take the bytes of one file and nothing more, so each
// can be fed arbitrary input on its own.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vemlar::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm {
    legacy,  // "Ed": the package itself is signed
    hashed,  // "ED": its BLAKE2b-512 hash is signed
};

struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::hashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without the "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file: its comment line, then its key line.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file);
// The text of a signature file: comment, signature, trusted comment and global signature lines.
std::expected<Signature, std::string> parse_signature(std::string_view file);

// The same files, each given as the standard base64 of its text (as the
// updater's settings and release documents carry them).
std::expected<PublicKey, std::string> decode_public_key(std::string_view base64);
std::expected<Signature, std::string> decode_signature(std::string_view base64);

// Checks `data` and the trusted comment against `key`.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data);

// The key id as minisign prints it: the 8 bytes, last byte first, as one number
// in upper-case hex digits without leading zeros.
std::string key_id_text(const KeyId& id);

}  // namespace vemlar::updater
