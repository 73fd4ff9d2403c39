#pragma once
// The release document the update check fetches, and the choice of the
// package for this build out of it.
//
// `parse_release` takes the document's bytes and nothing else, so it can be
// fed arbitrary input on its own.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/semver.hpp"

namespace vemlar::updater {

struct ReleasePackage {
    std::string url;
    std::string signature;  // base64 of the minisign signature file
};

struct Release {
    std::string version_text;
    system::SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // By target name; empty when the document gives one package at its top level.
    std::map<std::string, ReleasePackage> platforms;
    std::optional<ReleasePackage> package;  // the top-level "url" and "signature"
};

// A JSON object with "version" and either "platforms" or a top-level "url"
// and "signature"; anything else is an error that says what is wrong.
std::expected<Release, std::string> parse_release(std::string_view document);

// Where and as what this program runs: "linux", "x86_64", and the kind of
// package it was shipped in.
struct Target {
    std::string os;
    std::string arch;
    std::string package_kind;

    // "{os}-{arch}-{package kind}", then "{os}-{arch}".
    std::vector<std::string> names() const;
    // This build's operating system and processor, with `package_kind`.
    static Target this_build(std::string package_kind);
};

// The package of the first of `target.names()` that "platforms" holds, or the
// top-level one when the document has no "platforms".
std::expected<ReleasePackage, std::string> select_package(const Release& release, const Target& target);

}  // namespace vemlar::updater
