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

}  // namespace
}  // namespace nudgewise::sim
