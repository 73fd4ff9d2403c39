/*
 * Checks the compiled-in asset table against the front-end files it was made from: key order,
 * lookups that give back the exact bytes, and keys or streams that must be refused. The tests
 * share the global EMBEDDED_ASSETS and look pages up by path; the one for broken streams builds
 * its own EmbeddedAssets over a local table, so bad data can go through the same lookup. The files
 * for comparison are read from the checkout at run time, so VEMLAR_SOURCE_DIR has to exist where
 * the tests run.
 */
#include "context/embedded_assets.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

using namespace vemlar::context;

namespace {

// A file that can't be opened gives an empty vector, not an error, so the caller has to check for
// that.
std::vector<std::uint8_t> read_file(const std::string& relative) {
    std::ifstream in(std::string(VEMLAR_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(EmbeddedAssets, ListsTheTwoPagesInOrder) {
    auto entries = EMBEDDED_ASSETS.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].key, "/icon.png");
    EXPECT_EQ(entries[1].key, "/splashscreen.html");
}

TEST(EmbeddedAssets, LookupGivesTheFrontEndFilesByteForByte) {
    for (auto [key, file] : {std::pair{"/icon.png", "dist/icon.png"},
                             std::pair{"/splashscreen.html", "dist/splashscreen.html"}}) {
        auto bytes = EMBEDDED_ASSETS.get(key);
        ASSERT_TRUE(bytes) << key;
        const auto expected = read_file(file);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(*bytes, expected) << key;
        // The second character of the key picks the table entry: 'i' of "/icon.png" is entry 0,
        // 's' of "/splashscreen.html" entry 1. The 16 spare bytes are for a PNG, which is
        // compressed already and may grow slightly under brotli.
        EXPECT_LT(EMBEDDED_ASSETS.entries()[key[1] == 'i' ? 0 : 1].brotli.size(), expected.size() + 16);
    }
}

TEST(EmbeddedAssets, UnknownKeysAreNotFound) {
    // Keys match exactly: the leading slash, the case and a trailing space all count, and neither
    // "" nor "/" falls back to a page.
    for (const char* key : {"splashscreen.html", "/Splashscreen.html", "/index.html", "", "/icon.png ", "/"})
        EXPECT_FALSE(EMBEDDED_ASSETS.get(key)) << '"' << key << '"';
}

TEST(EmbeddedAssets, EveryLookupGivesAnIndependentBuffer) {
    auto first = EMBEDDED_ASSETS.get("/splashscreen.html");
    auto second = EMBEDDED_ASSETS.get("/splashscreen.html");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_NE(first->data(), second->data());
    (*first)[0] = 'X';
    // The write went into the first buffer alone, so a fresh lookup must still equal the untouched
    // second one.
    EXPECT_EQ(EMBEDDED_ASSETS.get("/splashscreen.html"), second);
}

TEST(EmbeddedAssets, BrokenStreamsAreNotFound) {
    const auto& good = EMBEDDED_ASSETS.entries()[1].brotli;
    std::vector<std::uint8_t> truncated(good.begin(), good.end() - 3);
    std::vector<std::uint8_t> trailing(good.begin(), good.end());
    // The stream is complete here, with one byte left over, so a lookup has to check that the
    // whole input was used and not just that decoding reached an end.
    trailing.push_back(0);
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
    const EmbeddedAsset table[] = {
        {"/truncated", truncated},
        {"/trailing", trailing},
        {"/garbage", garbage},
        {"/empty", {}},
    };
    EmbeddedAssets assets{table};
    for (const auto& entry : table) EXPECT_FALSE(assets.get(entry.key)) << entry.key;
}

TEST(EmbeddedAssets, NoContentSecurityHashes) {
    EXPECT_TRUE(EMBEDDED_ASSETS.csp_hashes("/splashscreen.html").empty());
    EXPECT_TRUE(EMBEDDED_ASSETS.csp_hashes("/icon.png").empty());
}

TEST(SplashPage, HasTheElementsThePageReliesOn) {
    auto bytes = EMBEDDED_ASSETS.get("/splashscreen.html");
    ASSERT_TRUE(bytes);
    const std::string page(bytes->begin(), bytes->end());
    // These are plain substring searches, so even a change of spacing or attribute order in the
    // page fails here.
    for (const char* needle :
         {"<html lang=\"en\">", "<meta charset=\"UTF-8\" />",
          "content=\"width=device-width, initial-scale=1.0\"", "<title>Vemlar</title>",
          "<img class=\"logo\" src=\"/icon.png\" alt=\"Vemlar\" />", "<div class=\"spinner\"></div>",
          "<p id=\"load-error\" class=\"error\">Something went wrong. <br />Reminder: an internet connection is "
          "required to load Vemlar.</p>",
          "background: #ffffff;", "gap: 28px;", "border-radius: 16px;", "animation: spin 0.75s linear infinite;",
          "@keyframes spin", "rotate(360deg)", "color: #dc2626;", "display: none;", "max-width: 240px;",
          "-webkit-user-select: none;"})
        EXPECT_NE(page.find(needle), std::string::npos) << needle;
    EXPECT_EQ(page.find("<script"), std::string::npos);
}
