// The simulation answers as the platform does; the library's tests lean on it.
#include <gtest/gtest.h>

#include "platform/sim/world.hpp"

namespace nudgewise::sim {
namespace {

TEST(Simulation, AnswersLikeThePlatform) {
    World world;
    Platform platform = world.platform();
    Accessibility& ax = *platform.accessibility;
    Node& app = world.addApplication(7, u"com.example.app", u"Example").element->child("window");
    Node& field = app.child("field").role(u"AXTextField").set("AXDescription", successWithoutValue());
    world.focus(&field);

    const AxCopy focused = ax.copyAttributeValue(ax.createSystemWide(), "AXFocusedUIElement");
    ASSERT_TRUE(focused.value && focused.value->get<AxElement>());
    EXPECT_EQ(ax.hash(*focused.value->get<AxElement>()), field.hash());

    const AxCopy described = ax.copyAttributeValue(field.element(), "AXDescription");
    EXPECT_EQ(described.error, axError::success);
    EXPECT_FALSE(described.value);
    EXPECT_EQ(ax.copyAttributeValue(field.element(), "AXTitle").error, axError::attributeUnsupported);
    EXPECT_EQ(ax.copyAttributeValue(ax.createApplication(99), "AXRole").error, axError::cannotComplete);
    EXPECT_EQ(world.log.count("copyAttributeValue"), 4u);
    EXPECT_EQ(world.log.count("copyAttributeValue", "AXRole"), 1u);
}

TEST(Simulation, UnresponsiveElementsCostTheTimeOutInEffect) {
    World world;
    Platform platform = world.platform();
    Accessibility& ax = *platform.accessibility;
    Node& slow = world.addApplication(7, u"com.example.slow", std::nullopt).element->unresponsive();

    EXPECT_EQ(ax.copyAttributeValue(slow.element(), "AXRole").error, axError::cannotComplete);
    EXPECT_DOUBLE_EQ(world.now, 6.0);
    ax.setMessagingTimeout(ax.createSystemWide(), 0.05f);
    ax.copyAttributeValue(slow.element(), "AXRole");
    EXPECT_NEAR(world.now, 6.05, 1e-6);
    const AxElement app = ax.createApplication(7);
    ax.setMessagingTimeout(app, 1.0f);
    ax.copyAttributeValue(app, "AXRole");
    EXPECT_NEAR(world.now, 7.05, 1e-6);
}

TEST(Simulation, AProcessWithoutThePermissionIsRefusedAsOnTheMac) {
    World world;
    Platform platform = world.platform();
    Accessibility& ax = *platform.accessibility;
    Node& field = world.addApplication(7, u"com.example.app", u"Example").element->child("field").role(u"AXTextField");
    world.focus(&field);
    world.trusted = false;
    const AxElement e = field.element();
    const AxValue range{AxBox::ofRange({0, 0})};
    EXPECT_FALSE(ax.isProcessTrusted());
    EXPECT_EQ(ax.copyAttributeValue(ax.createSystemWide(), "AXFocusedUIElement").error, axError::apiDisabled);
    EXPECT_EQ(ax.copyAttributeValue(e, "AXRole").error, axError::apiDisabled);
    EXPECT_EQ(ax.copyParameterizedAttributeValue(e, "AXStringForRange", range).error, axError::apiDisabled);
    EXPECT_EQ(ax.copyAttributeNames(e).error, axError::apiDisabled);
    EXPECT_EQ(ax.copyParameterizedAttributeNames(e).error, axError::apiDisabled);
    EXPECT_EQ(ax.setAttributeValue(e, "AXValue", {AxNumber::boolean(true)}), axError::apiDisabled);
    EXPECT_EQ(ax.copyElementAtPosition(ax.createSystemWide(), 1, 1).error, axError::apiDisabled);
    EXPECT_EQ(ax.setMessagingTimeout(e, 0.05f), axError::apiDisabled);
    EXPECT_EQ(ax.pid(e), std::unexpected(axError::apiDisabled));

    KeyEvents& keys = *platform.keyEvents;
    EXPECT_EQ(keys.createTap(quartz::sessionEventTap, 0, 0, 0x400, nullptr, nullptr), nullptr);
    auto event = keys.createKeyboardEvent(nullptr, 0, true);
    keys.post(quartz::hidEventTap, *event);
    world.mainLoop.runPending();
    EXPECT_EQ(world.keyboard.posted().size(), 1u);
    EXPECT_TRUE(world.keyboard.delivered().empty()) << "dropped, and the poster is not told";
}

}  // namespace
}  // namespace nudgewise::sim
