/*
 * Turns the JSON release document into a Release and picks the package that fits a build.
 * parse_release() reads the version and optional texts first, then either the "platforms" table or
 * one package at the top level, and stops at the first error. select_package() relies on that
 * split: a top-level package is taken for any target, otherwise the names from Target::names() are
 * looked up in order.
 */
#include "updater/release.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vemlar::updater {
namespace {

using nlohmann::json;

// `where` names the object in the error text, so the same check serves the document itself and
// each platform entry. A null value is an error here, unlike in optional_string().
std::expected<std::string, std::string> string_member(const json& object, const char* key, std::string_view where) {
    const auto found = object.find(key);
    if (found == object.end()) return std::unexpected(fmt::format("{} has no \"{}\"", where, key));
    if (!found->is_string()) return std::unexpected(fmt::format("\"{}\" of {} is not a string", key, where));
    return found->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string(const json& object, const char* key) {
    const auto found = object.find(key);
    // A missing member and an explicit null both count as absent; a value of another type is an
    // error rather than being dropped.
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) return std::unexpected(fmt::format("\"{}\" of the release document is not a string", key));
    return found->get<std::string>();
}

std::expected<ReleasePackage, std::string> package_of(const json& object, std::string_view where) {
    auto url = string_member(object, "url", where);
    if (!url) return std::unexpected(url.error());
    auto signature = string_member(object, "signature", where);
    if (!signature) return std::unexpected(signature.error());
    return ReleasePackage{std::move(*url), std::move(*signature)};
}

}  // namespace

std::expected<Release, std::string> parse_release(std::string_view document) {
    // The false turns off exceptions: malformed input yields a discarded value, tested next.
    const json root = json::parse(document, nullptr, false);
    if (root.is_discarded()) return std::unexpected(std::string("the release document is not valid JSON"));
    if (!root.is_object()) return std::unexpected(std::string("the release document is not a JSON object"));

    Release release;
    auto version = string_member(root, "version", "the release document");
    if (!version) return std::unexpected(version.error());
    auto parsed = system::parse_semver(*version);
    // The parser's message is written to follow a possessive, and Updater::make() uses it the same
    // way.
    if (!parsed) return std::unexpected(fmt::format("the release document's {}", parsed.error()));
    release.version_text = std::move(*version);
    release.version = std::move(*parsed);

    auto notes = optional_string(root, "notes");
    if (!notes) return std::unexpected(notes.error());
    release.notes = std::move(*notes);
    auto pub_date = optional_string(root, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    release.pub_date = std::move(*pub_date);

    // Once "platforms" is present, a top-level "url" and "signature" are not read. An empty table
    // is still accepted here, and select_package() then reports that no package fits.
    if (const auto platforms = root.find("platforms"); platforms != root.end()) {
        if (!platforms->is_object())
            return std::unexpected(std::string("\"platforms\" of the release document is not an object"));
        for (const auto& [name, entry] : platforms->items()) {
            const std::string where = fmt::format("the release's \"{}\" entry", name);
            if (!entry.is_object()) return std::unexpected(fmt::format("{} is not an object", where));
            auto package = package_of(entry, where);
            // One malformed entry fails the whole document, even if it belongs to another platform
            // than the one running.
            if (!package) return std::unexpected(package.error());
            release.platforms.emplace(name, std::move(*package));
        }
        return release;
    }
    auto package = package_of(root, "the release document");
    if (!package) return std::unexpected(package.error());
    release.package = std::move(*package);
    return release;
}

std::vector<std::string> Target::names() const {
    // The order is the order of preference. With "linux", "x86_64" and "portable" it gives
    // "linux-x86_64-portable", then "linux-x86_64", so an entry for the exact kind wins over the
    // general one.
    return {fmt::format("{}-{}-{}", os, arch, package_kind), fmt::format("{}-{}", os, arch)};
}

// Fixed at compile time, so it describes the build and not the machine: an x86_64 build run under
// emulation still asks for x86_64 packages. An unlisted processor stops the compilation.
Target Target::this_build(std::string package_kind) {
#if defined(_WIN32)
    constexpr std::string_view os = "windows";
#elif defined(__APPLE__)
    constexpr std::string_view os = "darwin";
#else
    constexpr std::string_view os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
    constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    constexpr std::string_view arch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    constexpr std::string_view arch = "i686";
#elif defined(__arm__)
    constexpr std::string_view arch = "armv7";
#else
#error "no target name for this processor"
#endif
    return Target{std::string(os), std::string(arch), std::move(package_kind)};
}

std::expected<ReleasePackage, std::string> select_package(const Release& release, const Target& target) {
    // Set by parse_release() only when there was no "platforms", so it cannot hide a better match
    // in the table. The package is returned as a copy, which the caller may move from.
    if (release.package) return *release.package;
    const auto names = target.names();
    for (const auto& name : names)
        if (auto found = release.platforms.find(name); found != release.platforms.end()) return found->second;
    return std::unexpected(fmt::format("the release has no package for this build (looked for \"{}\")",
                                       fmt::join(names, "\", \"")));
}

}  // namespace vemlar::updater
