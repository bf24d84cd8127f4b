#include <gtest/gtest.h>

#include <string>

#include "marker_selection.hpp"

namespace nudgewise {
namespace {

std::u16string units(std::size_t n, char16_t c) { return std::u16string(n, c); }

TEST(MarkerSelectionSynthesizer, CutsEachSideToTheWindowOnWholeCharacters) {
    // 5000 units each side; variants put a surrogate pair or a combining
    // sequence across the cut (unit 904 before the caret, unit 4096 after it).
    std::u16string pairBefore = units(5000, u'a');
    pairBefore[903] = 0xD83D;
    pairBefore[904] = 0xDE00;
    std::u16string combiningBefore = units(5000, u'a');
    combiningBefore[904] = 0x0301;
    combiningBefore[905] = 0x0301;
    std::u16string pairAfter = units(5000, u'b');
    pairAfter[4095] = 0xD83D;
    pairAfter[4096] = 0xDE00;
    std::u16string combiningAfter = units(5000, u'b');
    combiningAfter[4096] = 0x0301;
    combiningAfter[4097] = 0x0308;

    struct Case {
        const char* name;
        std::u16string before, selected, after;
        std::size_t headLength, tailLength;
    };
    const Case cases[] = {
        {"plain", units(5000, u'a'), u"", units(5000, u'b'), 4096, 4096},
        {"surrogate pair at the start cut", pairBefore, u"", units(10, u'b'), 4097, 10},
        {"combining marks at the start cut", combiningBefore, u"", u"", 4097, 0},
        {"surrogate pair at the end cut", units(3, u'a'), u"sel", pairAfter, 3, 4097},
        {"combining marks at the end cut", u"", u"", combiningAfter, 0, 4098},
        {"short sides stay whole", u"abc", u"", u"def", 3, 3},
        {"exactly the window stays whole", units(4096, u'a'), u"xy", units(4096, u'b'), 4096, 4096},
    };
    for (const Case& c : cases) {
        const MarkerSelection m = MarkerSelectionSynthesizer::make(c.before, c.selected, c.after);
        const auto head = static_cast<std::int64_t>(c.headLength);
        EXPECT_EQ(m.selection, (TextRange{head, static_cast<std::int64_t>(c.selected.size())})) << c.name;
        EXPECT_EQ(m.text, c.before.substr(c.before.size() - c.headLength) + c.selected + c.after.substr(0, c.tailLength))
            << c.name;
    }
}

TEST(MarkerSelectionSynthesizer, SmallWindow) {
    const MarkerSelection m = MarkerSelectionSynthesizer::make(u"abcdef", u"", u"ghijkl", 3);
    EXPECT_EQ(m, (MarkerSelection{u"defghi", {3, 0}, 3}));
}

}  // namespace
}  // namespace nudgewise
