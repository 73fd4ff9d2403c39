#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "text/lines.hpp"
#include "text/trim.hpp"
#include "text/utf16.hpp"
#include "text/utf8.hpp"

namespace vemlar::text {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

struct Bytes {
    std::string in;
    std::string out;
};

std::string b(std::initializer_list<unsigned> values) {
    std::string s;
    for (unsigned v : values) s.push_back(static_cast<char>(v));
    return s;
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalIllFormedPart) {
    const std::vector<Bytes> cases{
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
        // The example of Unicode's chapter 3: a truncated 4- and 3-byte
        // sequence cost one U+FFFD each, stray continuation bytes one each.
        {b({0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64}),
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {b({0xFF}), R},
        {b({0xC0, 0xAF}), R + R},              // overlong lead never starts a sequence
        {b({0xE0, 0x80, 0xAF}), R + R + R},    // overlong 3-byte form
        {b({0xED, 0xA0, 0x80}), R + R + R},    // encoded surrogate
        {b({0xF4, 0x90, 0x80, 0x80}), R + R + R + R},  // above U+10FFFF
        {b({0xF0, 0x9F, 0x98}), R},            // cut off at the end
        {"1.2.3" + b({0xE2, 0x82}) + "\n", "1.2.3" + R + "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
        EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.in)));
    }
}

TEST(FirstScalar, DecodesTheLeadingWellFormedSequenceOnly) {
    struct Case {
        std::string in;
        std::optional<Scalar> out;
    };
    const std::vector<Case> cases{
        {"", std::nullopt},
        {"xy", Scalar{U'x', 1}},
        {"\xC2\x85x", Scalar{0x85, 2}},
        {"\xE3\x80\x80", Scalar{0x3000, 3}},
        {"\xF0\x9F\x98\x80", Scalar{0x1F600, 4}},
        {b({0xE0, 0x80, 0xA0}), std::nullopt},  // overlong space
        {b({0xED, 0xA0, 0x80}), std::nullopt},  // surrogate
        {b({0xE3, 0x80}), std::nullopt},        // truncated
        {b({0x85}), std::nullopt},              // stray continuation
    };
    for (const auto& c : cases) {
        const auto got = first_scalar(c.in);
        ASSERT_EQ(got.has_value(), c.out.has_value()) << testing::PrintToString(c.in);
        if (got) {
            EXPECT_EQ(got->value, c.out->value) << testing::PrintToString(c.in);
            EXPECT_EQ(got->length, c.out->length) << testing::PrintToString(c.in);
        }
    }
}

TEST(DecodeUtf16Le, ReadsUnitsLowByteFirstAndReplacesLoneSurrogates) {
    const std::vector<Bytes> cases{
        {"", ""},
        {b({0x55, 0x00, 0x62, 0x00}), "Ub"},
        {b({0x55, 0x00, 0x62}), "U"},                      // odd last byte dropped
        {b({0x41}), ""},
        {b({0xE9, 0x00, 0xAC, 0x20}), "\xC3\xA9\xE2\x82\xAC"},  // é €
        {b({0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80"},      // a pair: U+1F600
        {b({0x3D, 0xD8, 0x41, 0x00}), R + "A"},            // high without its low
        {b({0x41, 0x00, 0x3D, 0xD8}), "A" + R},            // high at the very end
        {b({0x00, 0xDE, 0x41, 0x00}), R + "A"},            // low without its high
        {b({0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}), R + "\xF0\x9F\x98\x80"},
        {b({0x00, 0x00, 0x0D, 0x00, 0x0A, 0x00}), std::string("\0\r\n", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_utf16le_lossy(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(TrimUnicodeWhitespace, RemovesEveryWhiteSpaceCharacterAtBothEndsOnly) {
    const std::vector<Bytes> cases{
        {"", ""},
        {" \t\r\n", ""},
        {"v1.2.3\n", "v1.2.3"},
        {"\r\n  v1.2.3 \r\n", "v1.2.3"},
        {"a b\tc", "a b\tc"},
        {"\x0B\x0C" "x" "\x0B\x0C", "x"},
        {"\xC2\x85x\xC2\xA0", "x"},                         // NEL, NO-BREAK SPACE
        {"\xE3\x80\x80x\xE2\x80\x83\xE2\x80\xA8\xE2\x80\xA9", "x"},  // ideographic, em space, separators
        {"\xE1\x9A\x80\xE2\x80\xAF\xE2\x81\x9Fx", "x"},    // ogham, narrow nbsp, math space
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white space
        {std::string("x\0", 2), std::string("x\0", 2)},    // NUL is not white space
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                // nor is a byte-order mark
        {" \xC3\xA9 ", "\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(TrimUnicodeWhitespace, LeavesIllFormedBytesAlone) {
    // Two continuation bytes whose bits would spell NEL are not white space.
    EXPECT_EQ(trim_unicode_whitespace(b({0x82, 0x85, 0x78})), b({0x82, 0x85, 0x78}));
    EXPECT_EQ(trim_unicode_whitespace(b({0x78, 0x82, 0x85})), b({0x78, 0x82, 0x85}));
}

TEST(IsUnicodeWhitespace, MatchesTheWhiteSpaceProperty) {
    const std::vector<char32_t> yes{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                                    0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    const std::vector<char32_t> no{0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x86, 0x180E, 0x200B, 0x200C,
                                   0x2060, 0xFEFF, 0x1FFF, 0x3001};
    for (char32_t c : yes) EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : no) EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(SplitLines, EndsLinesAtLineFeedsAndDropsOneCarriageReturnBefore) {
    struct Case {
        std::string in;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases{
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"\n", {""}},
        {"\n\n", {"", ""}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\r\n", {"a\r"}},        // only the one directly before the feed
        {"a\rb", {"a\rb"}},          // a lone carriage return ends nothing
        {"a\r", {"a\r"}},            // nor at the very end
        {"\r\n", {""}},
    };
    for (const auto& c : cases) {
        auto lines = split_lines(c.in);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.out) << testing::PrintToString(c.in);
    }
}

}  // namespace
}  // namespace vemlar::text
