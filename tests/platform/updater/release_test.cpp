// The release document, the choice of the package for a build, the order of
// versions, and the small rules of the check and the download.
#include <gtest/gtest.h>

#include "system/semver.hpp"
#include "updater/release.hpp"
#include "updater/updater.hpp"

namespace vemlar::updater {
namespace {

using system::compare_semver;
using system::parse_semver;

// Numeric parts compare as numbers, so beta.2 comes before beta.11, and a number comes before a
// word. The pre-release numbers of 20 and 21 digits do not fit in 64 bits, so they cannot be
// compared as machine integers. The build part, which semver itself ignores, decides only when all
// else is equal: 0.8.1-rc.1+zzz still comes before 0.8.1.
TEST(SemverOrder, FollowsTheSemverRulesThenTheBuildPart) {
    // Each row: a < b.
    const char* ascending[][2] = {
        {"0.8.1", "0.8.2"},
        {"0.8.1", "0.9.0"},
        {"0.8.1", "1.0.0"},
        {"1.9.0", "1.10.0"},
        {"1.0.0-alpha", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta", "1.0.0-beta.2"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-beta.11", "1.0.0-rc.1"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0-2", "1.0.0-10"},
        {"1.0.0-999", "1.0.0-a"},
        {"1.0.0-Z", "1.0.0-a"},
        {"0.8.1", "0.8.1+1"},
        {"0.8.1+1", "0.8.1+2"},
        {"0.8.1+2", "0.8.1+10"},
        {"0.8.1+9", "0.8.1+build"},
        {"0.8.1+build", "0.8.1+build.1"},
        {"0.8.1-rc.1+zzz", "0.8.1"},
        {"18446744073709551614.0.0", "18446744073709551615.0.0"},
        {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
    };
    // Each pair is compared in both directions and one side with itself, so a comparison that
    // gives the same answer whichever way round it is asked cannot pass.
    for (const auto& [a, b] : ascending) {
        auto lower = parse_semver(a), higher = parse_semver(b);
        ASSERT_TRUE(lower && higher) << a << " " << b;
        EXPECT_TRUE(compare_semver(*lower, *higher) < 0) << a << " < " << b;
        EXPECT_TRUE(compare_semver(*higher, *lower) > 0) << b << " > " << a;
        EXPECT_TRUE(compare_semver(*lower, *lower) == 0) << a;
    }
}

TEST(ReleaseDocument, ReadsBothLayouts) {
    auto platforms = parse_release(R"({"version":"0.9.0","notes":"n","pub_date":"2026-01-01T00:00:00Z",
        "platforms":{"linux-x86_64-tgz":{"url":"https://h/a.tar.gz","signature":"c2ln"},
                     "windows-x86_64":{"url":"https://h/a.exe","signature":"d2lu"}}})");
    ASSERT_TRUE(platforms) << platforms.error();
    EXPECT_EQ(platforms->version_text, "0.9.0");
    EXPECT_EQ(platforms->notes, "n");
    EXPECT_EQ(platforms->platforms.size(), 2u);
    EXPECT_EQ(platforms->platforms.at("windows-x86_64").url, "https://h/a.exe");
    // With the "platforms" layout the single package stays unset; it is filled from a top-level
    // "url" and "signature", as the second document shows.
    EXPECT_FALSE(platforms->package);

    auto top = parse_release(R"({"version":"1.0.0-rc.1","url":"https://h/p","signature":"c2ln"})");
    ASSERT_TRUE(top) << top.error();
    ASSERT_TRUE(top->package);
    EXPECT_EQ(top->package->url, "https://h/p");
    // The pre-release part is stored without the hyphen that introduces it.
    EXPECT_EQ(top->version.pre_release, "rc.1");
}

TEST(ReleaseDocument, RefusesWhatItCannotReadWithAClearText) {
    // The cases go from broken syntax, through valid JSON of the wrong shape, to single fields
    // that are absent or of the wrong type. A version with a leading "v" is refused and not
    // trimmed.
    struct Case {
        const char* document;
        const char* error_part;
    } cases[] = {
        {"", "not valid JSON"},
        {"{\"version\":", "not valid JSON"},
        {"[]", "not a JSON object"},
        {R"({"url":"u","signature":"s"})", "no \"version\""},
        {R"({"version":9,"url":"u","signature":"s"})", "\"version\" of the release document is not a string"},
        {R"({"version":"v1.0.0","url":"u","signature":"s"})", "invalid version"},
        {R"({"version":"1.0.0","signature":"s"})", "no \"url\""},
        {R"({"version":"1.0.0","url":"u"})", "no \"signature\""},
        {R"({"version":"1.0.0","platforms":[]})", "\"platforms\" of the release document is not an object"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":"u"}})", "\"linux-x86_64\" entry is not an object"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u","signature":1}}})", "is not a string"},
        {R"({"version":"1.0.0","notes":3,"url":"u","signature":"s"})", "\"notes\""},
    };
    for (const auto& c : cases) {
        auto release = parse_release(c.document);
        ASSERT_FALSE(release) << c.document;
        EXPECT_NE(release.error().find(c.error_part), std::string::npos) << c.document << ": " << release.error();
    }
}

// The order of the names matters, because the more specific one has to be tried before the plain
// one.
TEST(TargetNames, AreOsArchAndKindThenOsArch) {
    struct Case {
        Target target;
        std::vector<std::string> names;
    } cases[] = {
        {{"windows", "x86_64", "nsis"}, {"windows-x86_64-nsis", "windows-x86_64"}},
        {{"linux", "x86_64", "tgz"}, {"linux-x86_64-tgz", "linux-x86_64"}},
        {{"linux", "aarch64", "tgz"}, {"linux-aarch64-tgz", "linux-aarch64"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.target.names(), c.names);
    const Target here = Target::this_build("tgz");
    // This expects a Linux build. The architecture is not checked, as it depends on the machine
    // the test is built for.
    EXPECT_EQ(here.os, "linux");
    EXPECT_EQ(here.package_kind, "tgz");
}

TEST(TargetNames, TheKindedNameWinsThenThePlainOneThenNothing) {
    // The target is written out instead of taken from this_build(), so the choice for Windows can
    // be tested on Linux.
    const Target windows{"windows", "x86_64", "nsis"};
    auto document = [](const char* platforms) {
        return parse_release(std::string(R"({"version":"0.9.0","platforms":)") + platforms + "}");
    };
    // An empty url means that no package may be chosen. In the second case the plain entry comes
    // first in the document, so the kinded one cannot win by position. In the third, an msi
    // package must not stand in for nsis.
    struct Case {
        const char* platforms;
        std::optional<std::string> url;
    } cases[] = {
        {R"({"windows-x86_64":{"url":"plain","signature":"s"}})", "plain"},
        {R"({"windows-x86_64":{"url":"plain","signature":"s"},"windows-x86_64-nsis":{"url":"nsis","signature":"s"}})",
         "nsis"},
        {R"({"windows-x86_64-msi":{"url":"msi","signature":"s"},"linux-x86_64":{"url":"l","signature":"s"}})",
         std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto release = document(c.platforms);
        ASSERT_TRUE(release) << release.error();
        auto package = select_package(*release, windows);
        if (c.url) {
            ASSERT_TRUE(package) << c.platforms;
            EXPECT_EQ(package->url, *c.url);
        } else {
            ASSERT_FALSE(package) << c.platforms;
            // The error lists the names in the order they were tried, so a reader can see which
            // entries the document would have needed.
            EXPECT_NE(package.error().find("\"windows-x86_64-nsis\", \"windows-x86_64\""), std::string::npos)
                << package.error();
        }
    }
}

TEST(EndpointUrl, ReplacesEveryPlaceholderAndLeavesOthersAlone) {
    const Target target{"linux", "x86_64", "tgz"};
    // {{target}} stands for the operating system alone, "linux" and not "linux-x86_64". It occurs
    // twice here, so replacing just the first one would fail.
    EXPECT_EQ(endpoint_url("https://h/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}&t={{target}}", "0.8.1",
                           target),
              "https://h/linux/x86_64/0.8.1?k=tgz&t=linux");
    EXPECT_EQ(endpoint_url("https://h/channels/stable/latest.json", "0.8.1", target),
              "https://h/channels/stable/latest.json");
    // An unknown name in double braces and a known one in single braces both stay as they are,
    // without an error.
    EXPECT_EQ(endpoint_url("https://h/{{unknown}}/{target}", "0.8.1", target), "https://h/{{unknown}}/{target}");
}

TEST(StatedLength, IsADecimalWithinSixtyFourBitsElseUnknown) {
    // A total of 0 is a known length and differs from nullopt, which means unknown.
    // 18446744073709551615 is the largest 64-bit value; one more must give nullopt and not wrap
    // round to 0. One leading plus and leading zeros are accepted, but spaces and tabs are not
    // trimmed away.
    struct Case {
        std::string value;
        std::optional<std::uint64_t> total;
    } cases[] = {
        {"1000", 1000},
        {"0", 0},
        {"+1000", 1000},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"1 000", std::nullopt},
        {"1000\t", std::nullopt},
        {"0x10", std::nullopt},
        {"12\xc3\xa9", std::nullopt},
        {std::string("12\x01", 3), std::nullopt},
    };
    // The value is printed between quotes so that an empty one or one with white space can be
    // recognised in a failure.
    for (const auto& c : cases) EXPECT_EQ(stated_length(c.value), c.total) << '"' << c.value << '"';
}

}  // namespace
}  // namespace vemlar::updater
