// Text insertion through the C interface: typing in chunks, pasting with the
// pasteboard put back, and the failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c_interface_fixture.hpp"
#include "completion/synthetic_marker.hpp"
#include "completion/utf.hpp"

namespace nudgewise {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t vKey = 9;

std::u16string repeated(std::u16string_view unit, int times) {
    std::u16string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

sim::PasteboardEntry item(std::vector<std::pair<std::string, std::optional<std::string>>> representations) {
    sim::PasteboardEntry made;
    for (auto& [type, data] : representations)
        made.representations.emplace_back(type, data ? std::optional<Bytes>(Bytes(data->begin(), data->end()))
                                                      : std::nullopt);
    return made;
}

std::string pasteboardText(const sim::World& world) {
    if (world.pasteboard.items.empty()) return {};
    for (const auto& [type, data] : world.pasteboard.items.front().representations)
        if (type == pasteboardStringType && data) return {data->begin(), data->end()};
    return {};
}

struct InsertionThroughC : CInterfaceTest {
    // The typed chunks, from the key-down events posted.
    std::vector<std::u16string> typedChunks() const {
        std::vector<std::u16string> chunks;
        for (const sim::KeyEventRecord& event : world.keyboard.posted())
            if (event.type == quartz::keyDown) chunks.push_back(event.characters);
        return chunks;
    }
};

TEST_F(InsertionThroughC, ShortSingleLineTextsAreTypedInChunksOfEightUnits) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::u16string> chunks;
    };
    const std::u16string emoji = u"\U0001F600";
    const std::vector<Case> cases = {
        {"16 letters as 8 + 8", "abcdefghijklmnop", {u"abcdefgh", u"ijklmnop"}},
        {"8 letters in one", "abcdefgh", {u"abcdefgh"}},
        {"a surrogate pair at the cut moves to the next chunk", "abcdefg\xF0\x9F\x98\x80",
         {u"abcdefg", emoji}},
        {"24 emoji are 24 characters: typed", completion::utf16ToUtf8(repeated(emoji, 24)),
         std::vector<std::u16string>(6, repeated(emoji, 4))},
        {"24 letters", std::string(24, 'q'), std::vector<std::u16string>(3, u"qqqqqqqq")},
        {"a combining mark may be cut from its letter", "abcdefge\xCC\x81", {u"abcdefge", u"\u0301"}},
        {"carriage returns are dropped", "ab\rc", {u"abc"}},
        {"ill-formed bytes become U+FFFD", "a\xFF" "b", {u"a\uFFFDb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.keyboard.clearRecords();
        world.log.clear();
        EXPECT_TRUE(nw_insert_text(c.text.c_str()));
        EXPECT_EQ(typedChunks(), c.chunks);
        EXPECT_EQ(world.log.count("usleep", "4000"), c.chunks.size() - 1) << "a 4 ms pause between chunks";
        EXPECT_EQ(world.log.count("setString"), 0u);
        for (const sim::KeyEventRecord& event : world.keyboard.posted()) {
            EXPECT_EQ(event.keyCode, 0);
            EXPECT_EQ(event.field87, completion::syntheticEventMarker);
            EXPECT_EQ(event.field42, completion::syntheticEventMarker);
        }
        EXPECT_EQ(world.keyboard.posted().size(), 2 * c.chunks.size()) << "a key-down and a key-up per chunk";
    }
}

TEST_F(InsertionThroughC, LongOrMultiLineTextsArePasted) {
    struct Case {
        const char* name;
        const char* text;
        const char* pasted;
    };
    const Case cases[] = {
        {"25 letters", "abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwxy"},
        {"a line feed", "a\nb", "a\nb"},
        {"CR LF line ends become bare line feeds", "one\r\ntwo\r\n", "one\ntwo\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.keyboard.clearRecords();
        EXPECT_TRUE(nw_insert_text(c.text));
        EXPECT_EQ(pasteboardText(world), c.pasted);
        const auto& posted = world.keyboard.posted();
        ASSERT_EQ(posted.size(), 2u);
        EXPECT_EQ(posted[0].type, quartz::keyDown);
        EXPECT_EQ(posted[1].type, quartz::keyUp);
        for (const sim::KeyEventRecord& event : posted) {
            EXPECT_EQ(event.keyCode, vKey);
            EXPECT_EQ(event.flags, quartz::flagMaskCommand) << "exactly Command";
            EXPECT_EQ(event.field87, completion::syntheticEventMarker);
            EXPECT_EQ(event.field42, completion::syntheticEventMarker);
        }
        world.mainLoop.advance(1s);
    }
}

TEST_F(InsertionThroughC, NothingToInsertGivesFalseAndTouchesNothing) {
    for (const char* text : {"", "\r", "\r\r\r"}) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_FALSE(nw_insert_text(text));
    }
    EXPECT_FALSE(nw_insert_text(nullptr));
    EXPECT_TRUE(world.keyboard.posted().empty());
    EXPECT_EQ(world.log.count("pasteboardItems"), 0u);
    EXPECT_EQ(world.log.count("clearContents"), 0u);
}

TEST_F(InsertionThroughC, TheEarlierPasteboardComesBackWithEveryTypeAfter300Ms) {
    const sim::PasteboardEntry image = item({{"public.png", "PNG"}, {"public.tiff", "TIFF"}});
    const sim::PasteboardEntry text = item({{"public.utf8-plain-text", "before"}, {"public.rtf", "{\\rtf before}"}});
    world.pasteboard.copyFromElsewhere({image, item({{"public.utf8-plain-text", "before"},
                                                    {"public.rtf", "{\\rtf before}"},
                                                    {"com.example.promised", std::nullopt}})});
    ASSERT_TRUE(nw_insert_text("a completion of more than twenty-four characters"));
    EXPECT_EQ(pasteboardText(world), "a completion of more than twenty-four characters");

    world.mainLoop.advance(299ms);
    EXPECT_EQ(pasteboardText(world), "a completion of more than twenty-four characters");
    world.mainLoop.advance(1ms);
    EXPECT_EQ(world.pasteboard.items, (std::vector<sim::PasteboardEntry>{image, text}))
        << "both items in their order; a type that gave no data is left out";
}

TEST_F(InsertionThroughC, AnotherCopyWithinThe300MsSurvives) {
    world.pasteboard.copyFromElsewhere({item({{"public.utf8-plain-text", "before"}})});
    ASSERT_TRUE(nw_insert_text("line one\nline two"));
    world.mainLoop.advance(200ms);
    const sim::PasteboardEntry theirs = item({{"public.utf8-plain-text", "copied by the user"}});
    world.pasteboard.copyFromElsewhere({theirs});
    world.mainLoop.advance(1s);
    EXPECT_EQ(world.pasteboard.items, std::vector<sim::PasteboardEntry>{theirs});
}

TEST_F(InsertionThroughC, QuickPastesKeepWhatTheUserHadUntilTheLastRestore) {
    const sim::PasteboardEntry user = item({{"public.utf8-plain-text", "what the user copied"}});
    const sim::PasteboardEntry newer = item({{"public.utf8-plain-text", "copied between the pastes"}});
    const std::string first = "the first completion, pasted at once";
    const std::string second = "the second completion, 100 ms later";
    struct Case {
        const char* name;
        bool copyBetween;
        bool secondFails;
        sim::PasteboardEntry restored;
    };
    const Case cases[] = {
        {"two accepts in a row", false, false, user},
        {"a copy between them is what comes back", true, false, newer},
        {"a second paste that fails restores at once", false, true, user},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.pasteboard.copyFromElsewhere({user});
        ASSERT_TRUE(nw_insert_text(first.c_str()));
        world.mainLoop.advance(50ms);
        if (c.copyBetween) world.pasteboard.copyFromElsewhere({newer});
        world.mainLoop.advance(50ms);
        world.keyboard.failEventSources = c.secondFails;
        EXPECT_EQ(nw_insert_text(second.c_str()), !c.secondFails);
        world.keyboard.failEventSources = false;
        if (c.secondFails) {
            EXPECT_EQ(world.pasteboard.items, std::vector<sim::PasteboardEntry>{c.restored});
        } else {
            EXPECT_EQ(pasteboardText(world), second);
        }

        world.mainLoop.advance(200ms);  // the first paste's restore is due
        if (!c.secondFails) {
            EXPECT_EQ(pasteboardText(world), second) << "the second text is still to be pasted";
        }
        world.mainLoop.advance(100ms);  // and the second's
        EXPECT_EQ(world.pasteboard.items, std::vector<sim::PasteboardEntry>{c.restored});
        world.mainLoop.advance(1s);
    }
}

TEST_F(InsertionThroughC, AnEmptyPasteboardIsLeftEmpty) {
    ASSERT_TRUE(nw_insert_text("line one\nline two"));
    world.mainLoop.advance(300ms);
    EXPECT_TRUE(world.pasteboard.items.empty());
    world.pasteboard.withholdItems = true;
    ASSERT_TRUE(nw_insert_text("line one\nline two"));
    world.mainLoop.advance(300ms);
    EXPECT_TRUE(world.pasteboard.items.empty()) << "a pasteboard without an item list is taken for empty";
}

TEST_F(InsertionThroughC, APasteThatCannotPostCommandVRestoresAtOnce) {
    const sim::PasteboardEntry before = item({{"public.utf8-plain-text", "before"}});
    world.pasteboard.copyFromElsewhere({before});
    world.keyboard.failEventSources = true;
    EXPECT_FALSE(nw_insert_text("line one\nline two"));
    EXPECT_EQ(world.pasteboard.items, std::vector<sim::PasteboardEntry>{before});
    EXPECT_EQ(world.log.count("dispatch_after"), 0u);

    world.keyboard.failEventSources = false;
    world.keyboard.keyboardEventsLeft = 1;
    EXPECT_FALSE(nw_insert_text("line one\nline two"));
    EXPECT_EQ(world.pasteboard.items, std::vector<sim::PasteboardEntry>{before});
    EXPECT_TRUE(world.keyboard.posted().empty());
    world.keyboard.keyboardEventsLeft.reset();
}

TEST_F(InsertionThroughC, TypingThatCannotMakeEventsStopsWithWhatWasTyped) {
    world.keyboard.keyboardEventsLeft = 3;
    EXPECT_FALSE(nw_insert_text("abcdefghijklmnop"));
    EXPECT_EQ(typedChunks(), std::vector<std::u16string>{u"abcdefgh"});
    world.keyboard.keyboardEventsLeft.reset();
}

}  // namespace
}  // namespace nudgewise
