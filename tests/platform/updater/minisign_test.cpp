// Minisign signatures both ways with Debian's minisign tool: what the tool
// signs verifies here, what is signed here by the format's rules verifies
// with the tool, and every kind of tampering or malformed file is refused.
#include <array>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/files.hpp"
#include "support/minisign_tool.hpp"
#include "support/scoped_env.hpp"
#include "updater/minisign.hpp"

namespace vemlar::updater {
namespace {

namespace fs = std::filesystem;
using test_support::base64;
using test_support::MinisignKey;
using test_support::read_file;
using test_support::write_file;

// A key pair and a signer of our own, laid out exactly as the format defines.
struct OwnKey {
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
    // The id is random and not derived from the key; it only has to be the same in the public file
    // and in the signatures.
    std::array<unsigned char, 8> id{};

    OwnKey() {
        crypto_sign_keypair(key.data(), secret.data());
        randombytes_buf(id.data(), id.size());
    }
    // The layout is two tag bytes, eight id bytes and the body. A 32-byte key gives 42 bytes, or
    // 56 base64 characters; a 64-byte signature gives 74 bytes, or 100 characters.
    std::string raw(std::string_view tag, std::string_view body) const {
        return std::string(tag) + std::string(id.begin(), id.end()) + std::string(body);
    }
    std::string public_file() const {
        return "untrusted comment: minisign public key\n" + base64(raw("Ed", {reinterpret_cast<const char*>(key.data()), key.size()})) + "\n";
    }
    std::string sign(std::string_view data, bool legacy, std::string_view comment) const {
        std::string message(data);
        // Legacy signatures cover the data itself, the others its 64-byte unkeyed BLAKE2b hash.
        // The tag written at the end, "Ed" or "ED", tells the verifier which of the two to
        // rebuild.
        if (!legacy) {
            std::array<unsigned char, 64> hash{};
            crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               nullptr, 0);
            message.assign(hash.begin(), hash.end());
        }
        std::string signature(64, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret.data());
        std::string global(64, '\0');
        // The global signature covers the raw 64 signature bytes followed by the comment text,
        // without the "trusted comment: " prefix. This ties the comment to this one signature;
        // signing the prefix as well would make the result fail to verify.
        const std::string signed_comment = signature + std::string(comment);
        crypto_sign_detached(reinterpret_cast<unsigned char*>(global.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                             secret.data());
        return "untrusted comment: signed here\n" + base64(raw(legacy ? "Ed" : "ED", signature)) + "\ntrusted comment: " +
               std::string(comment) + "\n" + base64(global) + "\n";
    }
};

struct Minisign : ::testing::Test {
    fs::path folder = test_support::make_temp_dir("vemlar-minisign-");
    fs::path package = folder / "package.tar.gz";
    // The length is given because the literal contains a NUL: built from the pointer alone, the
    // string would stop after 17 of its 29 bytes. Code that treats the data as a C string would
    // then go unnoticed.
    std::string bytes = std::string("\x1f\x8b package bytes \0 with a NUL", 29);
    // The key is made inside folder, so folder must be declared before it and exist by then.
    MinisignKey key = MinisignKey::make(folder);

    void SetUp() override { write_file(package, bytes); }
    void TearDown() override { test_support::remove_tree(folder); }

    // Key, signature and verification are tried in that order and the first error is returned. A
    // test can so expect an error from any of the three stages without knowing which one refuses.
    std::expected<void, std::string> check(std::string_view public_file, std::string_view signature_file,
                                           std::string_view data) {
        auto parsed_key = parse_public_key(public_file);
        if (!parsed_key) return std::unexpected(parsed_key.error());
        auto parsed_signature = parse_signature(signature_file);
        if (!parsed_signature) return std::unexpected(parsed_signature.error());
        return verify(*parsed_key, *parsed_signature, data);
    }
};

TEST_F(Minisign, AcceptsWhatTheToolSignsHashedAndLegacy) {
    // Both modes run over the same package and key, so a difference in the result comes from the
    // algorithm alone.
    for (bool legacy : {false, true}) {
        const std::string signature = key.sign(package, legacy);
        auto parsed = parse_signature(signature);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->algorithm, legacy ? SignatureAlgorithm::legacy : SignatureAlgorithm::hashed);
        auto verified = check(key.public_text(), signature, bytes);
        EXPECT_TRUE(verified) << (legacy ? "legacy: " : "hashed: ") << verified.error();
        // As the updater carries them: each file in base64.
        auto decoded_key = decode_public_key(key.public_base64());
        // The signature file as a whole is wrapped in base64 once more, although two of its lines
        // are base64 already, so decoding has to undo just the outer layer.
        auto decoded_signature = decode_signature(base64(signature));
        ASSERT_TRUE(decoded_key && decoded_signature);
        EXPECT_TRUE(verify(*decoded_key, *decoded_signature, bytes));
    }
}

TEST_F(Minisign, TheToolAcceptsSignaturesMadeByTheFormatsRules) {
    OwnKey own;
    write_file(folder / "own.pub", own.public_file());
    for (bool legacy : {false, true}) {
        // The comment holds a tab on purpose: it is part of the signed bytes and has to come
        // through parsing unchanged.
        const std::string signature = own.sign(bytes, legacy, "timestamp:1\tfile:package.tar.gz");
        write_file(folder / "own.minisig", signature);
        EXPECT_TRUE(test_support::minisign_accepts(package, folder / "own.minisig", folder / "own.pub"))
            << (legacy ? "legacy" : "hashed");
        // The same signature also goes through the code under test, so the tool and verify() must
        // agree on it.
        EXPECT_TRUE(check(own.public_file(), signature, bytes));
    }
}

TEST_F(Minisign, RefusesEveryTamperingAndAnotherKey) {
    const std::string good = key.sign(package, false, "release 0.9.0");
    // The lines are kept without their newlines and join() puts one after each, so joining them
    // unchanged gives the signature file back.
    auto lines = [&] {
        std::vector<std::string> out;
        std::string line;
        for (char c : good) {
            if (c == '\n') out.push_back(std::exchange(line, {}));
            else line += c;
        }
        return out;
    }();
    auto join = [](const std::vector<std::string>& parts) {
        std::string text;
        for (const auto& part : parts) text += part + "\n";
        return text;
    };
    // The signature line with its key id bytes replaced, everything else kept.
    auto other_key_id = [&] {
        // 74 bytes are the two tag bytes, the eight id bytes and the 64 signature bytes, which
        // makes raw[2] the first byte of the id.
        std::string raw(74, '\0');
        size_t length = 0;
        sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), lines[1].data(), lines[1].size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
        // No signature covers the key id, so flipping one bit of it leaves both signatures valid.
        // Only the comparison of the two ids can refuse this file.
        raw[2] ^= 0x01;
        auto changed = lines;
        changed[1] = base64(raw);
        return join(changed);
    }();
    auto edited_comment = lines;
    // The prefix stays intact and the package signature still matches, so the file parses and only
    // the global signature can reveal the edit.
    edited_comment[2] = "trusted comment: release 9.9.9";
    std::string flipped = bytes;
    // This changes the case of one letter and keeps the length, so the contents alone decide.
    flipped[5] ^= 0x20;
    const MinisignKey other = MinisignKey::make(folder, "other");
    // With matching ids the comparison of ids passes, and the refusal has to come from the
    // signature check itself. The bytes are joined in the same order as in OwnKey::raw(): tag, id,
    // key.
    auto other_with_same_id = [&] {
        // The other key's bytes under this key's id.
        auto mine = read_file(key.public_file);
        auto theirs = parse_public_key(other.public_text());
        auto ours = parse_public_key(mine);
        std::string raw = "Ed" + std::string(ours->key_id.begin(), ours->key_id.end()) +
                          std::string(theirs->key.begin(), theirs->key.end());
        return "untrusted comment: minisign public key\n" + base64(raw) + "\n";
    }();

    // The truncated case drops the last 30 characters. The final line has 88 characters and a
    // newline, so 59 characters remain: there are still four lines, and the error concerns the
    // global signature and not the line count.
    struct Case {
        std::string name, public_file, signature, data, error_part;
    } cases[] = {
        {"another key", other.public_text(), good, bytes, "signed with key"},
        {"another key id with the right key bytes", key.public_text(), other_key_id, bytes, "signed with key"},
        {"another key's bytes under the right id", other_with_same_id, good, bytes, "does not match"},
        {"a flipped package byte", key.public_text(), good, flipped, "does not match"},
        {"an edited trusted comment", key.public_text(), join(edited_comment), bytes, "trusted comment"},
        {"a truncated signature", key.public_text(), good.substr(0, good.size() - 30), bytes, "global signature"},
        {"a signature cut to three lines", key.public_text(), join({lines[0], lines[1], lines[2]}), bytes, "3 lines"},
        {"an empty package", key.public_text(), good, "", "does not match"},
    };
    for (const auto& c : cases) {
        auto verified = check(c.public_file, c.signature, c.data);
        ASSERT_FALSE(verified) << c.name;
        // Checking the text as well shows that the intended check refused the file, not an earlier
        // one that happened to fail.
        EXPECT_NE(verified.error().find(c.error_part), std::string::npos) << c.name << ": " << verified.error();
    }
}

TEST_F(Minisign, ParsingRefusesMalformedFilesWithAClearText) {
    const std::string good = key.sign(package);
    const std::string pub = key.public_text();
    // 56 characters are the base64 form of the 42 key bytes; the newline is left out.
    const auto key_line = pub.substr(pub.find('\n') + 1, 56);
    // This cuts out the second line: it starts after the first newline and its length is the
    // distance between the first two newlines less one. With newlines at 10 and 111 it takes 100
    // characters from position 11.
    const std::string sig_line = good.substr(good.find('\n') + 1, good.find('\n', good.find('\n') + 1) - good.find('\n') - 1);
    // The length of 74 bytes is right, so the algorithm bytes are what gets refused and not the
    // size.
    std::string unknown_algorithm_raw(74, 'x');
    unknown_algorithm_raw[0] = 'X';
    unknown_algorithm_raw[1] = 'Y';
    // Each case breaks one thing and keeps the rest well formed. Cutting the key line to 52
    // characters keeps it valid base64, as 13 groups of four give 39 bytes, so the error must be
    // about the size.
    struct Case {
        std::string name, text, error_part;
        bool is_key;
    } cases[] = {
        {"key: one line", "untrusted comment: minisign public key\n", "1 lines", true},
        {"key: three lines", pub + "extra\n", "3 lines", true},
        {"key: no comment prefix", "comment: x\n" + key_line + "\n", "does not start with", true},
        {"key: bad base64", "untrusted comment: k\n" + key_line.substr(0, 40) + "!!!!\n", "not valid base64", true},
        {"key: short", "untrusted comment: k\n" + key_line.substr(0, 52) + "\n", "holds 39 bytes", true},
        {"key: not Ed25519", "untrusted comment: k\n" + base64("XX" + std::string(40, 'a')) + "\n", "not an Ed25519",
         true},
        {"signature: unknown algorithm",
         "untrusted comment: s\n" + base64(unknown_algorithm_raw) + "\ntrusted comment: t\n" + base64(std::string(64, 'g')) + "\n",
         "unknown algorithm", false},
        {"signature: short signature line",
         "untrusted comment: s\n" + base64(std::string(70, 'E')) + "\ntrusted comment: t\n" + base64(std::string(64, 'g')) + "\n",
         "holds 70 bytes", false},
        {"signature: no trusted comment prefix",
         "untrusted comment: s\n" + sig_line + "\ntrusted: t\n" + base64(std::string(64, 'g')) + "\n", "trusted comment",
         false},
        {"signature: short global signature",
         "untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n" + base64(std::string(63, 'g')) + "\n", "holds 63 bytes",
         false},
        {"signature: white space in base64", "untrusted comment: s\n " + sig_line + "\ntrusted comment: t\n" +
         base64(std::string(64, 'g')) + "\n", "not valid base64", false},
    };
    // The flag picks the parser, and both branches leave their error in one string so that the
    // text is checked in one place.
    for (const auto& c : cases) {
        std::string error;
        if (c.is_key) {
            auto parsed = parse_public_key(c.text);
            ASSERT_FALSE(parsed) << c.name;
            error = parsed.error();
        } else {
            auto parsed = parse_signature(c.text);
            ASSERT_FALSE(parsed) << c.name;
            error = parsed.error();
        }
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
    }
    EXPECT_FALSE(decode_public_key("not base64 at all!"));
    EXPECT_FALSE(decode_signature(""));
    // Files written on Windows carry CR LF; they read the same.
    std::string crlf;
    // The carriage return must be dropped from the trusted comment too. If it stayed, the global
    // signature would cover different bytes and verification would fail.
    for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(check(pub, crlf, bytes));
}

TEST_F(Minisign, KeyIdReadsAsTheToolPrintsIt) {
    auto parsed = parse_public_key(key.public_text());
    ASSERT_TRUE(parsed);
    const std::string pub = key.public_text();
    const auto first_line = pub.substr(0, pub.find('\n'));
    // The space before the id makes the whole word match: an id text that lacks its first digit
    // would otherwise still be a suffix of the line.
    EXPECT_TRUE(first_line.ends_with(" " + key_id_text(parsed->key_id))) << first_line;
    // One generated key in sixteen has an id with a leading zero digit.
    struct Case {
        KeyId id;
        std::string text;
    };
    // The id is read with its least significant byte first, so the bytes appear in reverse: FC 75
    // ... 7E 0F becomes 0F7E...75FC. Leading zero digits are then dropped, which leaves
    // F7E...75FC, but at least one digit stays.
    const std::vector<Case> cases = {
        {{0xFC, 0x75, 0xF5, 0x1D, 0x9F, 0x31, 0x7E, 0x0F}, "F7E319F1DF575FC"},
        {{0xFC, 0x75, 0xF5, 0x1D, 0x9F, 0x31, 0x7E, 0xAF}, "AF7E319F1DF575FC"},
        {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "1"},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(key_id_text(c.id), c.text);
}

}  // namespace
}  // namespace vemlar::updater
