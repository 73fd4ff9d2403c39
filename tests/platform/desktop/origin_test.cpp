/*
 * Feeds URLs to origin_of and origin_pattern and compares the texts they give back. The first
 * reduces a URL to scheme, host and any port that is not the default, or yields nothing; the
 * second turns an origin into a pattern without a port.
 */
#include "desktop/origin.hpp"

#include <gtest/gtest.h>

using vemlar::desktop::origin_of;
using vemlar::desktop::origin_pattern;

TEST(Origin, IsWhatABrowserWritesAsLocationOrigin) {
    struct Case {
        const char* url;
        const char* origin;
    };
    // Ports are compared by value: 0080 is 80, the http default, and is dropped, while 8080 stays.
    for (auto [url, origin] : {
             Case{"https://dashboard.example", "https://dashboard.example"},
             Case{"https://Dashboard.Example/app?x=1#top", "https://dashboard.example"},
             Case{"HTTPS://dashboard.example:443/", "https://dashboard.example"},
             Case{"http://127.0.0.1:8080/page", "http://127.0.0.1:8080"},
             Case{"http://127.0.0.1:80", "http://127.0.0.1"},
             Case{"http://localhost:0080/", "http://localhost"},
             Case{"https://user:pw@host.example:8443/", "https://host.example:8443"},
             Case{"http://[::1]:3000/x", "http://[::1]:3000"},
             Case{"http://[::1]/x", "http://[::1]"},
             Case{"vemlar://localhost/splashscreen.html", "vemlar://localhost"},
         }) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(origin_of(url).has_value());
        EXPECT_EQ(*origin_of(url), origin);
    }
}

TEST(Origin, NothingForTextsWithoutSchemeAndHost) {
    // The last URL has scheme and host but fails on its port, 8a.
    for (const char* url : {"", "dashboard.example", "://host", "https://", "https:///path", "http://host:8a/"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(origin_of(url).has_value());
    }
}

TEST(Origin, AllowListPatternDropsThePortTheWebViewIgnoresAnyway) {
    EXPECT_EQ(origin_pattern("https://dashboard.example"), "https://dashboard.example/*");
    EXPECT_EQ(origin_pattern("http://127.0.0.1:8080"), "http://127.0.0.1/*");
    // The colons inside the brackets belong to the address; just :3000 is cut.
    EXPECT_EQ(origin_pattern("http://[::1]:3000"), "http://[::1]/*");
}
