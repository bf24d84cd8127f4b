// Priming web content before each resolution: asked of the frontmost
// Chromium-based or listed Electron application until it answers success or
// that it has no such attribute.
#include <gtest/gtest.h>

#include "c_interface_fixture.hpp"

namespace nudgewise {
namespace {

using WebPriming = CInterfaceTest;

std::size_t primings(const sim::World& world) {
    return world.log.count("setAttributeValue", "AXManualAccessibility=true");
}

void refreshTimes(int times) {
    for (int i = 0; i < times; ++i) nw_free_focus_context(nw_refresh_focus_now());
}

TEST_F(WebPriming, TheAnswerDecidesWhetherToAskAgain) {
    struct Case {
        const char* name;
        AxError answer;
        std::size_t asked;  // over three refreshes
    };
    const Case cases[] = {
        {"success: primed, never asked again", axError::success, 1},
        {"no such attribute: never asked again", axError::attributeUnsupported, 1},
        {"cannot complete: asked every time", axError::cannotComplete, 3},
        {"any other failure: asked every time", axError::failure, 3},
    };
    Pid pid = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.addApplication(++pid, u"com.google.Chrome", u"Chrome").element->accepts("AXManualAccessibility",
                                                                                       c.answer);
        world.frontmost = pid;
        world.log.clear();
        refreshTimes(3);
        EXPECT_EQ(primings(world), c.asked);
    }
}

TEST_F(WebPriming, PollTicksPrimeToo) {
    world.addApplication(601, u"com.tinyspeck.slackmacgap", u"Slack").element->accepts("AXManualAccessibility",
                                                                                       axError::cannotComplete);
    world.frontmost = 601;
    nw_start_focus_polling(100);
    pump();
    world.mainLoop.advance(std::chrono::milliseconds(200));
    nw_stop_focus_polling();
    pump();
    EXPECT_EQ(primings(world), 3u) << "the immediate tick and two timer ticks";
}

TEST_F(WebPriming, OnlyApplicationsThatNeedItWithAProcessAreAsked) {
    world.addApplication(602, u"com.apple.Safari", u"Safari").element->accepts("AXManualAccessibility",
                                                                              axError::success);
    world.frontmost = 602;
    refreshTimes(1);
    world.addApplication(0, u"com.google.Chrome", u"Chrome");
    world.frontmost = 0;
    refreshTimes(1);
    world.frontmost.reset();
    refreshTimes(1);
    EXPECT_EQ(primings(world), 0u);
}

TEST_F(WebPriming, AProcessNumberOnceRememberedStaysSoEvenForANewProcess) {
    world.addApplication(603, u"com.google.Chrome", u"Chrome").element->accepts("AXManualAccessibility",
                                                                               axError::success);
    world.frontmost = 603;
    refreshTimes(1);
    world.addApplication(603, u"com.brave.Browser", u"Brave").element->accepts("AXManualAccessibility",
                                                                              axError::success);
    refreshTimes(1);
    EXPECT_EQ(primings(world), 1u);
}

}  // namespace
}  // namespace nudgewise
