#pragma once
// Debian's minisign tool in tests: key pairs made with it, files signed with
// it (hashed by default, legacy with "-l"), and base64 as the updater carries
// keys and signatures.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "support/files.hpp"
#include "support/run_process.hpp"

namespace vemlar::test_support {

inline std::string base64(std::string_view bytes) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

inline void run_or_throw(const std::vector<std::string>& argv) {
    const auto result = run_process(argv);
    if (result.exit_code != 0) throw std::runtime_error("failed: " + argv.at(0) + " " + argv.at(1) + ": " + result.err);
}

// A key pair without a password, made by `minisign -G` in `folder`.
struct MinisignKey {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;

    static MinisignKey make(const std::filesystem::path& folder, std::string_view name = "key") {
        MinisignKey key{folder / fmt::format("{}.pub", name), folder / fmt::format("{}.key", name)};
        run_or_throw({"minisign", "-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string()});
        return key;
    }
    std::string public_text() const { return read_file(public_file); }
    // What the updater's settings carry.
    std::string public_base64() const { return base64(public_text()); }

    // The signature file's text for `file`, signed by the tool.
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     std::string_view trusted_comment = "") const {
        const auto signature = std::filesystem::path(file.string() + ".minisig");
        std::vector<std::string> argv{"minisign", "-S", "-s", secret_file.string(), "-m", file.string(),
                                      "-x", signature.string()};
        if (legacy) argv.push_back("-l");
        if (!trusted_comment.empty()) argv.insert(argv.end(), {"-t", std::string(trusted_comment)});
        run_or_throw(argv);
        return read_file(signature);
    }
};

// True when the minisign tool accepts `signature_file` for `file` under `public_file`.
inline bool minisign_accepts(const std::filesystem::path& file, const std::filesystem::path& signature_file,
                             const std::filesystem::path& public_file) {
    return run_process({"minisign", "-V", "-q", "-p", public_file.string(), "-m", file.string(), "-x",
                        signature_file.string()})
               .exit_code == 0;
}

}  // namespace vemlar::test_support
