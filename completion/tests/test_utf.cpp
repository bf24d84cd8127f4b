#include <gtest/gtest.h>

#include <string>

#include "completion/utf.hpp"

namespace completion {
namespace {

TEST(Utf8ToUtf16, IllFormedPartsBecomeOneReplacementEach) {
    struct Case {
        const char* name;
        std::string input;
        std::u16string expected;
    };
    const Case cases[] = {
        {"ascii", "abc", u"abc"},
        {"two three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00E9\u20AC\U0001F600"},
        {"lone continuation", "a\x80z", u"a\uFFFDz"},
        {"invalid lead bytes", "\xC0\xC1\xF5\xFF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"overlong two bytes", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated at the end", "ab\xE2\x82", u"ab\uFFFD"},
        {"truncated before ascii", "\xF0\x9F\x98z", u"\uFFFDz"},
        // The example of maximal subparts in the Unicode standard.
        {"maximal subparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
        {"nul kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8ToUtf16(c.input), c.expected) << c.name;
        EXPECT_EQ(sanitizedUtf8(c.input), utf16ToUtf8(c.expected)) << c.name;
    }
}

TEST(Utf16ToUtf8, UnpairedSurrogatesBecomeReplacements) {
    struct Case {
        const char* name;
        std::u16string input;
        std::string expected;
    };
    const Case cases[] = {
        {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"high at the end", u"a\xD83D", "a\xEF\xBF\xBD"},
        {"low alone", u"\xDE00z", "\xEF\xBF\xBDz"},
        {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"two highs then a low", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"basic plane", u"\u05D0\uFFFF", "\xD7\x90\xEF\xBF\xBF"},
    };
    for (const Case& c : cases) EXPECT_EQ(utf16ToUtf8(c.input), c.expected) << c.name;
}

TEST(DecodeUtf16, WalksForwardAndBackwardOverPairs) {
    const std::u16string text = u"a\U0001F600\xDC00";
    EXPECT_EQ(decodeUtf16(text, 0).scalar, U'a');
    EXPECT_EQ(decodeUtf16(text, 1).scalar, U'\U0001F600');
    EXPECT_EQ(decodeUtf16(text, 1).length, 2u);
    EXPECT_EQ(decodeUtf16(text, 2).scalar, replacementCharacter);
    EXPECT_EQ(decodeUtf16Before(text, 4).scalar, replacementCharacter);
    EXPECT_EQ(decodeUtf16Before(text, 4).length, 1u);
    EXPECT_EQ(decodeUtf16Before(text, 3).scalar, U'\U0001F600');
    EXPECT_EQ(decodeUtf16Before(text, 3).length, 2u);
    EXPECT_EQ(decodeUtf16Before(text, 2).scalar, replacementCharacter);
    EXPECT_EQ(decodeUtf16Before(text, 1).scalar, U'a');
}

TEST(Utf8RoundTrip, EveryScalarSurvives) {
    std::u16string all;
    for (char32_t c = 0; c <= 0x10FFFF; c += (c < 0x10000 ? 1 : 97)) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        appendUtf16(all, c);
    }
    EXPECT_EQ(utf8ToUtf16(utf16ToUtf8(all)), all);
}

}  // namespace
}  // namespace completion
