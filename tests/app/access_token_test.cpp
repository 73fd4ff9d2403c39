/*
 * Checks the shape of generated tokens and, over many draws, that they differ and use the whole
 * alphabet.
 */
#include "app/access_token.hpp"

#include <set>

#include <gtest/gtest.h>

using vemlar::app::make_access_token;

TEST(AccessToken, Is32LettersAndDigits) {
    for (int i = 0; i < 200; ++i) {
        auto token = make_access_token();
        ASSERT_EQ(token.size(), 32u);
        // isalnum needs the unsigned cast for negative chars, and the upper bound rejects letters
        // that a locale might add beyond ASCII.
        for (char c : token) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) && c < 0x7f) << token;
    }
}

TEST(AccessToken, DiffersBetweenStartsAndUsesTheWholeAlphabet) {
    std::set<std::string> tokens;
    std::set<char> seen;
    for (int i = 0; i < 1000; ++i) {
        auto token = make_access_token();
        tokens.insert(token);
        seen.insert(token.begin(), token.end());
    }
    EXPECT_EQ(tokens.size(), 1000u);
    // 32,000 uniform draws leave none of the 62 characters out.
    EXPECT_EQ(seen.size(), 62u);
}
