#pragma once
// Debian's minisign tool in tests: key pairs made with it, files signed with
// it (hashed by default, legacy with "-l"), and base64 as the updater carries
// keys and signatures.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <sodium.h>

#include "support/files.hpp"

namespace vemlar::test_support {

inline std::string base64(std::string_view bytes) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

inline void run_or_throw(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A key pair without a password, made by `minisign -G` in `folder`.
struct MinisignKey {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;

    static MinisignKey make(const std::filesystem::path& folder, std::string_view name = "key") {
        MinisignKey key{folder / fmt::format("{}.pub", name), folder / fmt::format("{}.key", name)};
        run_or_throw(fmt::format("minisign -G -W -f -p '{}' -s '{}' >/dev/null 2>&1", key.public_file.string(),
                                 key.secret_file.string()));
        return key;
    }
    std::string public_text() const { return read_file(public_file); }
    // What the updater's settings carry.
    std::string public_base64() const { return base64(public_text()); }

    // The signature file's text for `file`, signed by the tool.
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     std::string_view trusted_comment = "") const {
        const auto signature = std::filesystem::path(file.string() + ".minisig");
        std::string command = fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}'", legacy ? "-l" : "",
                                          secret_file.string(), file.string(), signature.string());
        if (!trusted_comment.empty()) command += fmt::format(" -t '{}'", trusted_comment);
        run_or_throw(command + " >/dev/null 2>&1");
        return read_file(signature);
    }
};

// True when the minisign tool accepts `signature_file` for `file` under `public_file`.
inline bool minisign_accepts(const std::filesystem::path& file, const std::filesystem::path& signature_file,
                             const std::filesystem::path& public_file) {
    return std::system(fmt::format("minisign -V -q -p '{}' -m '{}' -x '{}' >/dev/null 2>&1", public_file.string(),
                                   file.string(), signature_file.string())
                           .c_str()) == 0;
}

}  // namespace vemlar::test_support
