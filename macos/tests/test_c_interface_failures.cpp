// What a host sees when the process lacks a permission or memory runs out:
// false, NULL, white or nothing, never an exception and never a success that
// did not happen.
#include <gtest/gtest.h>

#include <string>

#include "c_interface_fixture.hpp"

namespace nudgewise {
namespace {

using namespace std::chrono_literals;

int focusReports = 0;
void countFocus(const NWFocusContext*, void*) { ++focusReports; }
int keyReports = 0;
bool countKey(const NWKeyEvent*, void*) {
    ++keyReports;
    return false;
}

struct Failures : CInterfaceTest {
    std::optional<EditorScene> scene;
    void SetUp() override {
        CInterfaceTest::SetUp();
        focusReports = keyReports = 0;
        scene.emplace(world);
        world.focus(&scene->field(u"Hello", {5, 0}));
    }
    void TearDown() override {
        world.log.allocationFailsIn.clear();
        world.trusted = true;
        nw_stop_focus_polling();
        nw_stop_keyboard_hook();
        pump();
    }
};

TEST_F(Failures, WithoutTheAccessibilityPermissionNothingIsReportedOrInserted) {
    const sim::PasteboardEntry user{{{"public.utf8-plain-text", Bytes{'u', 's', 'e', 'r'}}}};
    world.pasteboard.copyFromElsewhere({user});
    world.trusted = false;
    EXPECT_FALSE(nw_is_accessibility_trusted());

    EXPECT_FALSE(nw_insert_text("typed")) << "the events would be dropped unseen";
    EXPECT_FALSE(nw_insert_text("a pasted text of more than twenty-four characters"));
    EXPECT_TRUE(world.keyboard.posted().empty());
    EXPECT_EQ(world.pasteboard.items, std::vector<sim::PasteboardEntry>{user});
    EXPECT_EQ(world.log.count("clearContents"), 0u);

    EXPECT_EQ(nw_refresh_focus_now(), nullptr) << "every accessibility request is refused";
    nw_set_focus_change_callback(countFocus, nullptr);
    nw_set_key_down_callback(countKey, nullptr);
    nw_start_focus_polling(100);
    nw_start_keyboard_hook();
    pump();
    world.mainLoop.advance(300ms);
    EXPECT_EQ(focusReports, 0);
    EXPECT_EQ(world.keyboard.liveTaps(), 0u);
    world.keyboard.press(0, u"a");
    pump();
    EXPECT_EQ(keyReports, 0);

    // Granted while running: the next tick finds the field, the next start a tap.
    world.trusted = true;
    world.mainLoop.advance(100ms);
    EXPECT_EQ(focusReports, 1);
    nw_start_keyboard_hook();
    pump();
    EXPECT_EQ(world.keyboard.liveTaps(), 1u);
    EXPECT_TRUE(nw_insert_text("typed"));
}

TEST_F(Failures, NoMemoryGivesTheFailureValueAndNoException) {
    struct Case {
        const char* name;
        const char* failingCall;
        std::function<bool()> call;  // true when the host saw the failure value
    };
    const Case cases[] = {
        {"typing", "CGEventCreateKeyboardEvent", [] { return !nw_insert_text("typed"); }},
        {"pasting, before the pasteboard is touched", "pasteboardItems",
         [] { return !nw_insert_text("a pasted text of more than twenty-four characters"); }},
        {"pasting, when the events are made", "CGEventSourceCreate",
         [] { return !nw_insert_text("a pasted text of more than twenty-four characters"); }},
        {"a refresh", "copyAttributeValue", [] { return nw_refresh_focus_now() == nullptr; }},
        {"sampling a colour", "CGWindowListCreateImage", [] { return nw_sample_screen_color(1, 1) == 0xFFFFFFu; }},
        {"the trust check", "isProcessTrusted", [] { return !nw_is_accessibility_trusted(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.log.allocationFailsIn = c.failingCall;
        bool failed = false;
        EXPECT_NO_THROW(failed = c.call());
        EXPECT_TRUE(failed);
    }
}

TEST_F(Failures, APasteWhoseEventsRunOutOfMemoryPutsThePasteboardBack) {
    const sim::PasteboardEntry user{{{"public.utf8-plain-text", Bytes{'u', 's', 'e', 'r'}}}};
    world.pasteboard.copyFromElsewhere({user});
    world.log.allocationFailsIn = "CGEventSourceCreate";
    EXPECT_FALSE(nw_insert_text("a pasted text of more than twenty-four characters"));
    EXPECT_EQ(world.pasteboard.items, std::vector<sim::PasteboardEntry>{user});
}

TEST_F(Failures, NoMemoryInsideRunLoopWorkStaysThere) {
    // A poll tick, a key reaching the tap and queued work each run out of
    // memory; the run loop goes on, and so does the library once memory is back.
    nw_set_focus_change_callback(countFocus, nullptr);
    nw_set_key_down_callback(countKey, nullptr);
    nw_start_keyboard_hook();
    pump();

    world.log.allocationFailsIn = "copyAttributeValue";
    nw_start_focus_polling(100);
    EXPECT_NO_THROW(pump());
    EXPECT_NO_THROW(world.mainLoop.advance(100ms));
    EXPECT_EQ(focusReports, 0);
    EXPECT_EQ(world.mainLoop.validTimers(), 1u) << "the timer was set up despite the failed first tick";

    world.log.allocationFailsIn = "CGEventKeyboardGetUnicodeString";
    world.keyboard.press(0, u"a");
    EXPECT_NO_THROW(pump());
    EXPECT_EQ(world.keyboard.delivered().size(), 1u) << "the key passes on, unreported";
    EXPECT_EQ(keyReports, 0);

    world.log.allocationFailsIn = "CFRunLoopRemoveSource";
    nw_stop_keyboard_hook();
    EXPECT_NO_THROW(pump());

    world.log.allocationFailsIn.clear();
    world.mainLoop.advance(100ms);
    EXPECT_EQ(focusReports, 1);
    world.keyboard.press(0, u"b");
    pump();
    EXPECT_EQ(keyReports, 1);
}

TEST_F(Failures, NoMemoryAfterAPasteKeepsTheRestoreFromThrowing) {
    ASSERT_TRUE(nw_insert_text("a pasted text of more than twenty-four characters"));
    world.log.allocationFailsIn = "changeCount";
    EXPECT_NO_THROW(world.mainLoop.advance(300ms));
}

}  // namespace
}  // namespace nudgewise
