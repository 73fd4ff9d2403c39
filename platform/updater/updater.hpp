#pragma once
// The self-updater: asks the release endpoint for a newer release, downloads
// its package whole into memory, verifies its minisign signature against the
// configured key, and only then installs it.
//
// Every operation blocks the calling thread (network, disk): run it on the
// runtime's blocking pool, never on a runtime worker or the UI thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/release.hpp"

namespace vemlar::updater {

struct UpdaterConfig {
    std::vector<std::string> endpoints;  // release documents, tried in order
    std::string pubkey;                  // base64 of a minisign public-key file
    std::string current_version;
    Target target;
    std::vector<http::Header> headers;  // sent with every request
    // Where the running program lies; found from the running executable when empty.
    std::optional<InstallPlace> place;
    // Ends this program once its successor runs.
    std::function<void(int code)> exit;
};

// The "updater" entry of the configuration's plugin settings:
// {"endpoints": [text...], "pubkey": text}.
std::expected<UpdaterConfig, std::string> config_from_settings(const nlohmann::json& settings,
                                                               std::string current_version, Target target);

// Called once per chunk of the package, in arrival order, before the chunk is kept.
using ChunkHandler = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;
// Called once, after the last chunk and before the signature is checked.
using EndHandler = std::function<void()>;

// A newer release found by `Updater::check`.
class Update {
public:
    std::string version;
    std::string current_version;
    std::string download_url;
    std::string signature;  // base64 of the minisign signature file

    // The package, held whole in memory, once its signature verifies.
    std::expected<std::string, std::string> download(const ChunkHandler& on_chunk, const EndHandler& on_end) const;
    // Installs a verified package and ends this program with exit code 0.
    std::expected<void, std::string> install(std::string_view package) const;
    std::expected<void, std::string> download_and_install(const ChunkHandler& on_chunk, const EndHandler& on_end) const;

private:
    friend class Updater;
    PublicKey key_;
    std::vector<http::Header> headers_;
    std::optional<InstallPlace> place_;
    std::function<void(int)> exit_;
};

class Updater {
public:
    // Fails when the configuration cannot work: no endpoint, a key that is
    // not a minisign public key, a current version that does not parse.
    static std::expected<Updater, std::string> make(UpdaterConfig config);

    // A newer release for this build, or none.
    std::expected<std::optional<Update>, std::string> check() const;

private:
    UpdaterConfig config_;
    PublicKey key_;
    system::SemVer current_;
};

// The endpoint with "{{current_version}}", "{{target}}", "{{arch}}" and
// "{{bundle_type}}" replaced.
std::string endpoint_url(std::string_view endpoint, std::string_view current_version, const Target& target);

// The total a "Content-Length" value states: printable ASCII (or tabs) only,
// an optional "+", then decimal digits within 64 bits; anything else is unknown.
std::optional<std::uint64_t> stated_length(std::string_view value);

// The user-agent of the updater's requests.
std::string user_agent(std::string_view current_version);

}  // namespace vemlar::updater
