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

    auto bare = parse_url("HTTPS://Example.com");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->to_string(), "https://example.com/");
    EXPECT_FALSE(bare->port);
}

TEST(ParseUrl, RejectsBrokenTexts) {
    for (const char* text : {"", "localhost:1420", "http//localhost/", "http://", "http://local host/",
                             "http://localhost:99999/", "http://localhost:12a/", "1http://x/", "http://u@x/"}) {
        auto url = parse_url(text);
        EXPECT_FALSE(url) << text;
        if (!url) { EXPECT_NE(url.error().find(text), std::string::npos) << url.error(); }
    }
}

TEST(ParseSemver, ParsesEveryPart) {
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
    for (const char* text : {"", "0.8", "0.8.1.2", "v0.8.1", "01.8.1", "0.8.x", "0.8.1-", "0.8.1-01",
                             "0.8.1+", "0.8.1-a..b", " 0.8.1", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_semver(text)) << text;
}
