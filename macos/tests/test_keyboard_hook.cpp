// The tap's life: creation, refusal, re-enabling, and the marker that lets
// the library's own events through. The swallow rules are tested through the
// C interface.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "completion/synthetic_marker.hpp"
#include "keyboard_hook.hpp"
#include "platform/sim/world.hpp"

namespace nudgewise {
namespace {

constexpr std::uint16_t tab = 48;

struct HookTest : testing::Test {
    sim::World world;
    Platform platform = world.platform();
    KeyboardHook hook{*platform.keyEvents, *platform.mainLoop};
    std::vector<KeyEventData> seen;

    void SetUp() override {
        hook.onKeyDown = [this](const KeyEventData& key) {
            seen.push_back(key);
            return false;
        };
    }
    void press(std::uint16_t keyCode, std::u16string characters, std::uint64_t flags = 0) {
        world.keyboard.press(keyCode, std::move(characters), flags);
        world.mainLoop.runPending();
    }
};

TEST_F(HookTest, StartsOneTapAtTheHeadOfTheSessionForKeyDownsOnly) {
    hook.start();
    hook.start();
    EXPECT_EQ(world.keyboard.liveTaps(), 1u);
    EXPECT_EQ(world.log.count("CGEventTapCreate"), 1u);
    EXPECT_EQ(world.log.count("CGEventTapCreate", "1 0 0 0x400"), 1u);
    EXPECT_EQ(world.log.count("CFRunLoopAddSource"), 1u);
    EXPECT_TRUE(world.keyboard.anyTapEnabled());

    hook.stop();
    hook.stop();
    EXPECT_EQ(world.keyboard.liveTaps(), 0u);
    EXPECT_EQ(world.log.count("CFRunLoopRemoveSource"), 1u);
    EXPECT_EQ(world.log.count("CFMachPortInvalidate"), 1u);

    hook.start();
    EXPECT_EQ(world.keyboard.liveTaps(), 1u) << "stop then start makes a new tap";
    EXPECT_EQ(world.log.count("CGEventTapCreate"), 2u);
}

TEST_F(HookTest, ReportsEveryKeyWithItsCharactersAndModifiers) {
    hook.start();
    press(0, u"a");
    press(1, u"\U0001F600", quartz::flagMaskShift | quartz::flagMaskAlternate);
    press(122, u"");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].characters, u"a");
    EXPECT_FALSE(seen[0].cmd || seen[0].ctrl || seen[0].alt || seen[0].shift);
    EXPECT_EQ(seen[1].characters, u"\U0001F600") << "both units of a pair";
    EXPECT_TRUE(seen[1].alt && seen[1].shift);
    EXPECT_FALSE(seen[1].cmd || seen[1].ctrl);
    EXPECT_EQ(seen[2].keyCode, 122);
    EXPECT_EQ(seen[2].characters, u"");
    EXPECT_EQ(world.keyboard.delivered().size(), 3u);
}

TEST_F(HookTest, ARefusedTapLeavesTheHookStoppedAndALaterStartTriesAgain) {
    world.keyboard.refuseTaps = true;
    hook.start();
    EXPECT_FALSE(hook.isRunning());
    press(0, u"a");
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(world.keyboard.delivered().size(), 1u);

    world.keyboard.refuseTaps = false;
    hook.start();
    press(0, u"b");
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(HookTest, ATapWithoutARunLoopSourceStaysEnabledButHearsNothing) {
    world.keyboard.failRunLoopSources = true;
    hook.start();
    EXPECT_TRUE(hook.isRunning());
    EXPECT_TRUE(world.keyboard.anyTapEnabled());
    EXPECT_EQ(world.log.count("CFRunLoopAddSource"), 0u);
    press(tab, u"\t");
    EXPECT_TRUE(seen.empty());
    hook.stop();
    EXPECT_EQ(world.log.count("CFRunLoopRemoveSource"), 0u);
    EXPECT_EQ(world.keyboard.liveTaps(), 0u);
}

TEST_F(HookTest, IsEnabledAgainAfterTheSystemDisablesIt) {
    for (const std::uint32_t notice : {quartz::tapDisabledByTimeout, quartz::tapDisabledByUserInput}) {
        SCOPED_TRACE(notice);
        hook.start();
        world.keyboard.disableTaps(notice);
        EXPECT_FALSE(world.keyboard.anyTapEnabled());
        world.mainLoop.runPending();
        EXPECT_TRUE(world.keyboard.anyTapEnabled());
        seen.clear();
        press(0, u"a");
        EXPECT_EQ(seen.size(), 1u);
    }
}

TEST_F(HookTest, AnEventMarkedInEitherFieldIsNeitherReportedNorSwallowed) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> field87, field42;
        bool synthetic;
    };
    const std::int64_t marker = completion::syntheticEventMarker;
    const Case cases[] = {
        {"marked by the library: both fields", std::nullopt, std::nullopt, true},
        {"field 87 alone survived the post", marker, 0, true},
        {"the poster's user data alone survived", 0, marker, true},
        {"another value in both", 1, 1, false},
        {"unmarked", 0, 0, false},
    };
    hook.setConsumeKeys(true);
    hook.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        world.keyboard.clearRecords();
        auto event = platform.keyEvents->createKeyboardEvent(nullptr, tab, true);
        KeyboardHook::markSynthetic(*platform.keyEvents, *event);
        if (c.field87) platform.keyEvents->setIntegerField(*event, 87, *c.field87);
        if (c.field42) platform.keyEvents->setIntegerField(*event, 42, *c.field42);
        platform.keyEvents->post(quartz::hidEventTap, *event);
        world.mainLoop.runPending();
        EXPECT_EQ(seen.size(), c.synthetic ? 0u : 1u);
        EXPECT_EQ(world.keyboard.delivered().size(), c.synthetic ? 1u : 0u) << "a marked Tab is not swallowed";
    }
}

TEST_F(HookTest, AProcessWithoutThePermissionGetsNoTap) {
    world.trusted = false;
    hook.start();
    EXPECT_FALSE(hook.isRunning());
    EXPECT_EQ(world.log.count("CGEventTapCreate"), 1u);
    world.trusted = true;
    hook.start();
    EXPECT_TRUE(hook.isRunning()) << "granted later, the next start gets one";
}

TEST_F(HookTest, ConsumingSurvivesARestart) {
    hook.setConsumeKeys(true);
    hook.start();
    hook.stop();
    hook.start();
    press(tab, u"\t");
    EXPECT_EQ(world.keyboard.dropped().size(), 1u);
}

}  // namespace
}  // namespace nudgewise
