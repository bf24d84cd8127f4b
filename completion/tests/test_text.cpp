#include <gtest/gtest.h>

#include <string>

#include "completion/text.hpp"

namespace completion {
namespace {

// e + combining acute, a surrogate pair, a flag (two regional indicators),
// a CR LF pair.
const std::u16string kMixed = u"ae\u0301\U0001F600\U0001F1E9\U0001F1EA\r\nz";

TEST(Graphemes, CountAndPrefix) {
    struct Case {
        const char* name;
        std::u16string text;
        std::size_t count;
    };
    const Case cases[] = {
        {"empty", u"", 0},
        {"ascii", u"abc", 3},
        {"mixed", kMixed, 6},
        {"hangul jamo", u"\u1100\u1161\u11A8", 1},
        {"lone surrogate", u"a\xD800z", 3},
    };
    for (const Case& c : cases) EXPECT_EQ(graphemeCount(c.text), c.count) << c.name;

    EXPECT_EQ(graphemePrefix(kMixed, 0), u"");
    EXPECT_EQ(graphemePrefix(kMixed, 2), u"ae\u0301");
    EXPECT_EQ(graphemePrefix(kMixed, 3), u"ae\u0301\U0001F600");
    EXPECT_EQ(graphemePrefix(kMixed, 5), u"ae\u0301\U0001F600\U0001F1E9\U0001F1EA\r\n");
    EXPECT_EQ(graphemePrefix(kMixed, 99), kMixed);
}

TEST(Graphemes, ComposedSpanWidensToWholeClusters) {
    struct Case {
        const char* name;
        Utf16Span span;
        Utf16Span expected;
    };
    // Offsets in kMixed: a 0, e 1, U+0301 2, pair 3-4, flag 5-8, CR 9, LF 10, z 11.
    const Case cases[] = {
        {"already whole", {0, 3}, {0, 3}},
        {"start on the combining mark", {2, 1}, {1, 2}},
        {"start inside a pair", {4, 8}, {3, 9}},
        {"end inside a pair", {0, 4}, {0, 5}},
        {"end inside the flag", {5, 2}, {5, 4}},
        {"end between CR and LF", {3, 7}, {3, 8}},
        {"beyond the end is clamped", {11, 5}, {11, 1}},
        {"empty span inside a pair", {4, 0}, {3, 2}},
    };
    for (const Case& c : cases) EXPECT_EQ(composedCharacterSpan(kMixed, c.span), c.expected) << c.name;
}

TEST(CanonicalEquivalence, SpellingsThatDifferOnlyInNormalisation) {
    EXPECT_TRUE(canonicallyEquivalent(u"caf\u00E9", u"cafe\u0301"));
    EXPECT_TRUE(canonicallyEquivalent(u"\u1E69", u"s\u0323\u0307"));
    EXPECT_TRUE(canonicallyEquivalent(u"", u""));
    EXPECT_FALSE(canonicallyEquivalent(u"cafe", u"caf\u00E9"));
    EXPECT_FALSE(canonicallyEquivalent(u"\uFB01", u"fi"));  // compatibility only
    EXPECT_FALSE(canonicallyEquivalent(u"A", u"a"));
}

TEST(Lowercase, DefaultMappingInEveryLocale) {
    struct Case {
        std::u16string input;
        std::u16string expected;
    };
    const Case cases[] = {
        {u"Search", u"search"},
        {u"CVV", u"cvv"},
        {u"COM.Google.Chrome", u"com.google.chrome"},
        {u"\u0130", u"i\u0307"},  // dotted capital I: no Turkish rule
        {u"I", u"i"},
        {u"\u03A3\u0391", u"\u03C3\u03B1"},
        {u"\U00010400", u"\U00010428"},
    };
    for (const Case& c : cases) EXPECT_EQ(lowercased(c.input), c.expected);
}

}  // namespace
}  // namespace completion
