// Key-down events through the C interface, as a host sees them: the tap, the
// swallow rules, the payload and its callback slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c_interface_fixture.hpp"

namespace nudgewise {
namespace {

constexpr std::uint16_t tab = 48;

struct SeenKey {
    std::uint16_t keyCode;
    std::string characters;
    bool cmd, ctrl, alt, shift;
    void* userData;
    bool onMainThread;
};

std::vector<SeenKey> seen;
bool keyCallbackResult = false;

bool recordKey(const NWKeyEvent* event, void* userData) {
    seen.push_back({event->keyCode, event->characters, event->cmd, event->ctrl, event->alt, event->shift, userData,
                    onMainThread()});
    return keyCallbackResult;
}

struct KeysThroughC : CInterfaceTest {
    int userData = 0;

    void SetUp() override {
        CInterfaceTest::SetUp();
        seen.clear();
        keyCallbackResult = false;
        nw_set_key_down_callback(recordKey, &userData);
        nw_start_keyboard_hook();
        pump();
    }
    void press(std::uint16_t keyCode, std::u16string characters, std::uint64_t flags = 0) {
        world.keyboard.press(keyCode, std::move(characters), flags);
        pump();
    }
};

TEST_F(KeysThroughC, TabIsSwallowedOnlyWhenConsumingAndNoCommandControlOrOptionIsHeld) {
    struct Case {
        const char* name;
        std::uint16_t keyCode;
        std::uint64_t flags;
        bool consume;
        bool swallowed;
    };
    const Case cases[] = {
        {"Tab, consuming", tab, 0, true, true},
        {"Shift+Tab, consuming", tab, quartz::flagMaskShift, true, true},
        {"Command+Tab, consuming", tab, quartz::flagMaskCommand, true, false},
        {"Control+Tab, consuming", tab, quartz::flagMaskControl, true, false},
        {"Option+Tab, consuming", tab, quartz::flagMaskAlternate, true, false},
        {"Shift+Option+Tab, consuming", tab, quartz::flagMaskShift | quartz::flagMaskAlternate, true, false},
        {"A, consuming", 0, 0, true, false},
        {"Tab, not consuming", tab, 0, false, false},
        {"Shift+Tab, not consuming", tab, quartz::flagMaskShift, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nw_set_consume_keys(c.consume);
        world.keyboard.clearRecords();
        seen.clear();
        press(c.keyCode, c.keyCode == tab ? u"\t" : u"a", c.flags);
        EXPECT_EQ(world.keyboard.dropped().size(), c.swallowed ? 1u : 0u);
        EXPECT_EQ(world.keyboard.delivered().size(), c.swallowed ? 0u : 1u);
        ASSERT_EQ(seen.size(), 1u) << "every key is reported, swallowed or not";
        EXPECT_EQ(seen[0].keyCode, c.keyCode);
    }
}

TEST_F(KeysThroughC, TheCallbacksResultNeverSwallowsAKey) {
    keyCallbackResult = true;
    press(0, u"a");
    press(tab, u"\t");
    EXPECT_EQ(world.keyboard.delivered().size(), 2u);
    EXPECT_TRUE(world.keyboard.dropped().empty());
}

TEST_F(KeysThroughC, ANullCallbackSilencesDeliveriesWhileTheHookStillSwallows) {
    nw_set_consume_keys(true);
    press(0, u"a");
    ASSERT_EQ(seen.size(), 1u);
    nw_set_key_down_callback(nullptr, nullptr);
    press(0, u"b");
    press(tab, u"\t");
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(world.keyboard.dropped().size(), 1u);

    int other = 0;
    nw_set_key_down_callback(recordKey, &other);
    press(0, u"c");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].userData, &other);
}

TEST_F(KeysThroughC, ThePayloadCarriesCodeCharactersAndModifiersOnTheMainThread) {
    press(1, u"\U0001F600",
          quartz::flagMaskCommand | quartz::flagMaskControl | quartz::flagMaskAlternate | quartz::flagMaskShift);
    press(122, u"");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].keyCode, 1);
    EXPECT_EQ(seen[0].characters, "\xF0\x9F\x98\x80");
    EXPECT_TRUE(seen[0].cmd && seen[0].ctrl && seen[0].alt && seen[0].shift);
    EXPECT_EQ(seen[0].userData, &userData);
    EXPECT_TRUE(seen[0].onMainThread);
    EXPECT_EQ(seen[1].characters, "");
    EXPECT_FALSE(seen[1].cmd || seen[1].ctrl || seen[1].alt || seen[1].shift);
}

TEST_F(KeysThroughC, QueuedCallsWaitForTheMainLoopAndRunInOrder) {
    nw_stop_keyboard_hook();
    nw_set_consume_keys(true);
    nw_start_keyboard_hook();
    nw_set_consume_keys(false);
    nw_set_consume_keys(true);
    EXPECT_EQ(world.keyboard.liveTaps(), 1u) << "nothing has run yet";
    const std::size_t created = world.log.count("CGEventTapCreate");
    pump();
    EXPECT_EQ(world.log.count("CGEventTapCreate"), created + 1) << "stopped, then started again";
    press(tab, u"\t");
    EXPECT_EQ(world.keyboard.dropped().size(), 1u) << "the last consume switch won";
}

TEST_F(KeysThroughC, TheLibrarysOwnEventsPassItsHookUnreported) {
    nw_set_consume_keys(true);
    pump();
    ASSERT_TRUE(nw_insert_text("a\tb"));
    const std::string longText(30, 'x');
    ASSERT_TRUE(nw_insert_text(longText.c_str()));
    pump();
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(world.keyboard.dropped().empty());
    EXPECT_EQ(world.keyboard.delivered().size(), 4u) << "a typed chunk and Command+V, each down and up";
}

}  // namespace
}  // namespace nudgewise
