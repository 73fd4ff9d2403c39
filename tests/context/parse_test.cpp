/*
 * Runs parse_url and parse_semver over tables of good and bad texts. Both return either a value or
 * an error, so the tests check for success before reading any fields. For URLs the fields and the
 * text from to_string are compared, which pins down the normalised form as well as the split into
 * parts.
 */
#include "context/parse.hpp"

#include <gtest/gtest.h>

using namespace vemlar::context;

TEST(ParseUrl, AcceptsAbsoluteUrls) {
    auto url = parse_url("http://localhost:1420/");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->scheme, "http");
    EXPECT_EQ(url->host, "localhost");
    EXPECT_EQ(url->port, 1420);
    EXPECT_EQ(url->path, "/");
    EXPECT_EQ(url->to_string(), "http://localhost:1420/");

    // Scheme and host come out in lower case and a missing path becomes "/", while a missing port
    // stays unset and isn't filled in with the scheme's default.
    auto bare = parse_url("HTTPS://Example.com");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->to_string(), "https://example.com/");
    EXPECT_FALSE(bare->port);
}

// An IPv6 host keeps its brackets, and a name its final dot, as a browser
// writes them.
TEST(ParseUrl, KeepsTheHostAsABrowserWritesIt) {
    struct Case {
        const char* text;
        const char* host;
        std::optional<std::uint16_t> port;
        const char* written;
    } cases[] = {
        {"http://[::1]:3000", "[::1]", 3000, "http://[::1]:3000/"},
        {"https://[2001:DB8::1]/latest.json", "[2001:db8::1]", std::nullopt, "https://[2001:db8::1]/latest.json"},
        {"https://[::ffff:127.0.0.1]:8443/", "[::ffff:127.0.0.1]", 8443, "https://[::ffff:127.0.0.1]:8443/"},
        {"https://dash.example.", "dash.example.", std::nullopt, "https://dash.example./"},
        {"https://my_dash.example:8443", "my_dash.example", 8443, "https://my_dash.example:8443/"},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.text);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->to_string(), c.written);
    }
}

TEST(ParseUrl, RejectsBrokenTexts) {
    // Among these are ports above 65535, a user name before the host, and an IPv6 address without
    // brackets, whose colons can't be told from the one before a port.
    for (const char* text : {"", "localhost:1420", "http//localhost/", "http://", "http://local host/",
                             "http://localhost:99999/", "http://localhost:12a/", "1http://x/", "http://u@x/",
                             "http://[::1/", "http://[]/", "http://[::1]x/", "http://[::1]:99999/", "http://[::g]/",
                             "http://::1/"}) {
        auto url = parse_url(text);
        EXPECT_FALSE(url) << text;
        // The message has to quote the rejected text. For the empty text find gives 0, so that
        // case accepts any message.
        if (!url) { EXPECT_NE(url.error().find(text), std::string::npos) << url.error(); }
    }
}

TEST(ParseSemver, ParsesEveryPart) {
    // The pre-release and build parts are kept as text without their leading '-' or '+', and are
    // empty when absent.
    struct Case { const char* text; SemVer want; } cases[] = {
        {"0.8.1", {0, 8, 1, "", ""}},
        {"10.20.30", {10, 20, 30, "", ""}},
        {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
        {"1.0.0+build.5", {1, 0, 0, "", "build.5"}},
        {"1.2.3-rc.1+exp.sha.5114f85", {1, 2, 3, "rc.1", "exp.sha.5114f85"}},
    };
    for (const auto& c : cases) {
        auto v = parse_semver(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error();
        EXPECT_EQ(*v, c.want) << c.text;
    }
}

TEST(ParseSemver, RejectsWhatIsNotAVersion) {
    // Covers leading zeros, also in a numeric pre-release part ("-01"), empty identifiers
    // ("a..b"), surrounding space, and a number too large for 64 bits.
    for (const char* text : {"", "0.8", "0.8.1.2", "v0.8.1", "01.8.1", "0.8.x", "0.8.1-", "0.8.1-01",
                             "0.8.1+", "0.8.1-a..b", " 0.8.1", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_semver(text)) << text;
}
