/*
 * Finds, downloads and installs updates. config_from_settings() reads the JSON settings, and
 * Updater::make() checks the key and the running version once, so that check() works with parsed
 * values. check() asks the endpoints in turn and returns an Update carrying copies of all it
 * needs, independent of the Updater. Update::download() fetches the package into memory and
 * returns it only after its signature has been verified; install() then hands those bytes to
 * install_portable().
 */
#include "updater/updater.hpp"

#include <charconv>

#include <fmt/format.h>
#include <strings.h>

namespace vemlar::updater {
namespace {

// Header names are compared without regard to case, as HTTP requires. The length test comes first
// because strncasecmp alone would accept a longer name with the same beginning.
bool has_header(const std::vector<http::Header>& headers, std::string_view name) {
    for (const auto& header : headers)
        if (header.name.size() == name.size() && strncasecmp(header.name.data(), name.data(), name.size()) == 0)
            return true;
    return false;
}

std::vector<http::Header> with_accept(std::vector<http::Header> headers, std::string_view type) {
    // A configured Accept header wins over the default type; adding a second one would send both.
    if (!has_header(headers, "Accept")) headers.push_back({"Accept", std::string(type)});
    return headers;
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search goes on after the inserted text, so a value containing its own placeholder does
    // not loop. `from` must not be empty, as an empty string is found at every position.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// One release document, or why this endpoint gave none; nullopt for 204.
std::expected<std::optional<Release>, std::string> fetch_release(const std::string& url,
                                                                 const std::vector<http::Header>& headers,
                                                                 std::string_view current_version) {
    http::Request request;
    request.url = url;
    request.headers = with_accept(headers, "application/json");
    request.user_agent = user_agent(current_version);
    std::string body;
    // The body is gathered first and the status judged after the transfer has ended.
    auto head = http::send(request, nullptr, [&](std::string_view chunk) -> std::expected<void, std::string> {
        body.append(chunk);
        return {};
    });
    if (!head) return std::unexpected(fmt::format("{}: {}", url, head.error().message));
    // Must come before the general success test: 204 also lies within 200 to 299, and its empty
    // body would fail as JSON.
    if (head->status == 204) return std::nullopt;
    if (!is_success(head->status))
        return std::unexpected(fmt::format("{} answered {}", url, http::status_text(head->status)));
    auto release = parse_release(body);
    if (!release) return std::unexpected(fmt::format("{}: {}", url, release.error()));
    return std::optional<Release>(std::move(*release));
}

}  // namespace

std::string endpoint_url(std::string_view endpoint, std::string_view current_version, const Target& target) {
    std::string url(endpoint);
    // Plain text replacement, one placeholder after another:
    // "/{{target}}/{{arch}}/{{current_version}}" becomes "/linux/x86_64/1.2.0". Placeholders with
    // other names stay as they are.
    url = replace_all(std::move(url), "{{current_version}}", current_version);
    url = replace_all(std::move(url), "{{target}}", target.os);
    url = replace_all(std::move(url), "{{arch}}", target.arch);
    url = replace_all(std::move(url), "{{bundle_type}}", target.package_kind);
    return url;
}

std::optional<std::uint64_t> stated_length(std::string_view value) {
    // Only tabs and printable ASCII get past this loop. Where char is signed, bytes from 0x80 up
    // are negative and caught by the first comparison, elsewhere by the second.
    for (const char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    // from_chars takes no plus sign, so one is removed here: "+512" gives 512, while "++512" fails
    // below.
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t total = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), total);
    // The whole value must be digits and fit 64 bits. "12 " leaves a rest, "-1" does not parse and
    // a larger number overflows; each gives an unknown length, not an error.
    if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return total;
}

std::string user_agent(std::string_view current_version) {
    return fmt::format("vemlar-desktop-updater/{}", current_version);
}

std::expected<UpdaterConfig, std::string> config_from_settings(const nlohmann::json& settings,
                                                               std::string current_version, Target target) {
    if (!settings.is_object()) return std::unexpected(std::string("the updater has no settings"));
    // Fills the endpoints, key text, version and target. Headers, place and exit handler keep
    // their defaults for the caller to set.
    UpdaterConfig config;
    const auto endpoints = settings.find("endpoints");
    if (endpoints == settings.end() || !endpoints->is_array())
        return std::unexpected(std::string("the updater settings have no \"endpoints\" list"));
    // An empty list passes here and is refused by Updater::make(), which also decodes the key.
    for (const auto& endpoint : *endpoints) {
        if (!endpoint.is_string()) return std::unexpected(std::string("an updater endpoint is not a string"));
        config.endpoints.push_back(endpoint.get<std::string>());
    }
    const auto pubkey = settings.find("pubkey");
    if (pubkey == settings.end() || !pubkey->is_string())
        return std::unexpected(std::string("the updater settings have no \"pubkey\""));
    config.pubkey = pubkey->get<std::string>();
    config.current_version = std::move(current_version);
    config.target = std::move(target);
    return config;
}

std::expected<Updater, std::string> Updater::make(UpdaterConfig config) {
    if (config.endpoints.empty()) return std::unexpected(std::string("the updater has no endpoint"));
    auto key = decode_public_key(config.pubkey);
    if (!key) return std::unexpected(key.error());
    auto current = system::parse_semver(config.current_version);
    if (!current) return std::unexpected(fmt::format("the running program's {}", current.error()));
    Updater updater;
    // The move comes after the key and version have been read out of `config`.
    updater.config_ = std::move(config);
    updater.key_ = *key;
    updater.current_ = std::move(*current);
    return updater;
}

std::expected<std::optional<Update>, std::string> Updater::check() const {
    std::optional<Release> release;
    std::string last_error;
    // Endpoints are tried in order until one answers properly. A failed transfer, a bad status and
    // an invalid document all move on to the next, and only the last error is kept for the report.
    for (const auto& endpoint : config_.endpoints) {
        auto fetched = fetch_release(endpoint_url(endpoint, config_.current_version, config_.target), config_.headers,
                                     config_.current_version);
        if (!fetched) {
            last_error = std::move(fetched.error());
            continue;
        }
        // A 204 is a full answer, so the remaining endpoints are not asked.
        if (!*fetched) return std::nullopt;  // 204: no update
        release = std::move(*fetched);
        break;
    }
    if (!release) return std::unexpected(fmt::format("Could not fetch a valid release document: {}", last_error));

    // Chosen before the versions are compared, so a release without a package for this build is an
    // error even when it is not newer.
    auto package = select_package(*release, config_.target);
    if (!package) return std::unexpected(package.error());
    // Equal or older releases give no update. From 1.2.0-rc.1 to 1.2.0 is an update; from 1.2.0 to
    // 1.2.0+5 is one too, as the build part counts in this order.
    if (system::compare_semver(release->version, current_) <= 0) return std::nullopt;

    Update update;
    update.version = release->version_text;
    update.current_version = config_.current_version;
    update.download_url = std::move(package->url);
    update.signature = std::move(package->signature);
    update.key_ = key_;
    update.headers_ = config_.headers;
    update.place_ = config_.place;
    update.exit_ = config_.exit;
    return std::optional<Update>(std::move(update));
}

std::expected<std::string, std::string> Update::download(const ChunkHandler& on_chunk, const EndHandler& on_end) const {
    http::Request request;
    request.url = download_url;
    request.headers = with_accept(headers_, "application/octet-stream");
    request.user_agent = user_agent(current_version);

    std::string package;
    std::optional<std::uint64_t> total;
    auto on_head = [&](const http::ResponseHead& head) -> std::expected<void, std::string> {
        if (!is_success(head.status))
            return std::unexpected(fmt::format("Download request failed with status: {}", http::status_text(head.status)));
        // A missing or unreadable length leaves `total` empty, and the progress handler is told
        // so; the download itself goes on.
        if (const std::string* length = head.header("Content-Length")) total = stated_length(*length);
        return {};
    };
    auto on_body = [&](std::string_view chunk) -> std::expected<void, std::string> {
        // Passes the size of this chunk, not the running sum, so a progress display has to add
        // them up.
        if (on_chunk) on_chunk(chunk.size(), total);
        package.append(chunk);
        return {};
    };
    auto head = http::send(request, on_head, on_body);
    if (!head) {
        const auto& failure = head.error();
        // Errors raised by the handlers above, such as the status message, are complete and pass
        // through unchanged; transport errors get a prefix.
        if (failure.stage == http::Stage::handler) return std::unexpected(failure.message);
        return std::unexpected(fmt::format("Failed to download the update: {}", failure.message));
    }
    // Marks the end of the transfer, before the signature check, so download() may still fail
    // after this call.
    if (on_end) on_end();

    auto parsed = decode_signature(signature);
    if (!parsed) return std::unexpected(parsed.error());
    // The package is returned only past this point.
    if (auto verified = verify(key_, *parsed, package); !verified) return std::unexpected(verified.error());
    return package;
}

// Does not check the signature itself: `package` must be the bytes that download() returned.
std::expected<void, std::string> Update::install(std::string_view package) const {
    InstallPlace place;
    if (place_) {
        place = *place_;
    } else {
        // Without a configured place, the folder of the running executable is the one replaced.
        auto running = running_program_place();
        if (!running) return std::unexpected(running.error());
        place = std::move(*running);
    }
    if (auto installed = install_portable(package, place); !installed) return installed;
    // Reached only once the new program has been started, so the old process can end. Without an
    // exit handler the call returns and the old process keeps running.
    if (exit_) exit_(0);
    return {};
}

std::expected<void, std::string> Update::download_and_install(const ChunkHandler& on_chunk,
                                                              const EndHandler& on_end) const {
    auto package = download(on_chunk, on_end);
    if (!package) return std::unexpected(package.error());
    return install(*package);
}

}  // namespace vemlar::updater
