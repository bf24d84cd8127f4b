#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "completion/text_sets.hpp"

namespace completion {
namespace {

TEST(TextSets, Members) {
    for (char32_t c : {U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u2028', U'\u2029'}) {
        EXPECT_TRUE(isNewline(c)) << std::hex << unsigned(c);
        EXPECT_TRUE(isWhitespaceOrNewline(c)) << std::hex << unsigned(c);
    }
    for (char32_t c : {U'\t', U' ', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u202F', U'\u205F', U'\u3000'}) {
        EXPECT_FALSE(isNewline(c)) << std::hex << unsigned(c);
        EXPECT_TRUE(isWhitespaceOrNewline(c)) << std::hex << unsigned(c);
    }
    for (char32_t c : {U'a', U'\u200B', U'\u180E', U'\uFEFF', U'\u0008', U'\U0001F600'}) {
        EXPECT_FALSE(isWhitespaceOrNewline(c)) << std::hex << unsigned(c);
    }
}

TEST(TextSets, Trim) {
    struct Case {
        std::u16string input;
        std::u16string expected;
    };
    const Case cases[] = {
        {u"", u""},
        {u" \t\n ", u""},
        {u"  a b  ", u"a b"},
        {u"\u3000\u2028x\u00A0\r\n", u"x"},
        {u"\xD800 ", u"\xD800"},
        {u" \U0001F600 ", u"\U0001F600"},
    };
    for (const Case& c : cases) EXPECT_EQ(trimmedWhitespaceAndNewlines(c.input), c.expected);
}

TEST(TextSets, SplitAtNewlines) {
    struct Case {
        std::u16string input;
        std::vector<std::u16string_view> expected;
    };
    const Case cases[] = {
        {u"", {u""}},
        {u"ab", {u"ab"}},
        {u"a\nb", {u"a", u"b"}},
        {u"a\r\nb", {u"a", u"", u"b"}},
        {u"a\n", {u"a", u""}},
        {u"x\u2029y\u0085z", {u"x", u"y", u"z"}},
    };
    for (const Case& c : cases) EXPECT_EQ(splitAtNewlines(c.input), c.expected);
}

}  // namespace
}  // namespace completion
