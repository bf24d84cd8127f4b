#include <gtest/gtest.h>

#include <cstring>

#include "sim_fixture.hpp"

namespace nudgewise {
namespace {

class Navigation : public SimTest {
protected:
    sim::Application& app = world.addApplication(42, u"com.example.editor", u"Editor");

    std::uint64_t hashOf(const std::optional<AxElement>& e) { return e ? platform.accessibility->hash(*e) : 0; }
};

TEST_F(Navigation, FocusedElementSystemWideAndOfOneApplication) {
    sim::Node& field = app.element->child("window").child("field").role(u"AXTextField");
    world.focus(&field);
    EXPECT_EQ(hashOf(ax.focusedElement()), field.hash());
    EXPECT_EQ(hashOf(ax.focusedElement(42)), field.hash());

    world.systemWide().set("AXFocusedUIElement", sim::string(u"not an element"));
    EXPECT_EQ(ax.focusedElement(), std::nullopt);

    for (Pid pid : {0, -1}) {
        world.log.clear();
        EXPECT_EQ(ax.focusedElement(pid), std::nullopt);
        EXPECT_EQ(world.log.total(), 0u) << pid;
    }
}

TEST_F(Navigation, OwnProcessAndOwningApplication) {
    sim::Node& own = world.addNode("own", world.ownPid);
    sim::Node& other = app.element->child("other");
    sim::Node& gone = app.element->child("gone").invalid();
    sim::Node& orphan = world.addNode("orphan", 77);
    EXPECT_TRUE(ax.isOwnProcessElement(own.element()));
    EXPECT_FALSE(ax.isOwnProcessElement(other.element()));
    EXPECT_FALSE(ax.isOwnProcessElement(gone.element()));

    ASSERT_TRUE(ax.owningApplication(other.element()));
    EXPECT_EQ(ax.owningApplication(other.element())->bundleIdentifier, u"com.example.editor");
    EXPECT_FALSE(ax.owningApplication(gone.element()));
    EXPECT_FALSE(ax.owningApplication(orphan.element()));
    EXPECT_FALSE(ax.owningApplication(world.addNode("pid zero", 0).element()));
}

TEST_F(Navigation, ManualAccessibility) {
    for (Pid pid : {0, -1}) {
        world.log.clear();
        EXPECT_EQ(ax.setManualAccessibility(true, pid), axError::failure);
        EXPECT_EQ(world.log.total(), 0u) << pid;
    }
    EXPECT_EQ(ax.setManualAccessibility(true, 42), axError::attributeUnsupported);
    app.element->accepts("AXManualAccessibility", axError::success);
    world.log.clear();
    EXPECT_EQ(ax.setManualAccessibility(true, 42), axError::success);
    EXPECT_EQ(world.log.count("setAttributeValue", "AXManualAccessibility=true"), 1u);
    EXPECT_EQ(world.log.count("setMessagingTimeout"), 1u);
}

TEST_F(Navigation, ElementAtCocoaPointAsksInTopLeftCoordinates) {
    sim::Node& target = app.element->child("target");
    float askedX = -1, askedY = -1;
    world.hitTest = [&](float x, float y) {
        askedX = x;
        askedY = y;
        return &target;
    };
    EXPECT_EQ(ax.element({100, 1000}), std::nullopt) << "no screen";
    EXPECT_EQ(askedX, -1);

    oneScreen(1920, 1080);
    EXPECT_EQ(hashOf(ax.element({100, 1000})), target.hash());
    EXPECT_EQ(askedX, 100);
    EXPECT_EQ(askedY, 80);
}

TEST_F(Navigation, EditabilitySignal) {
    struct Case {
        std::u16string role;
        std::optional<bool> flag;
        bool expected;
    };
    const Case cases[] = {
        {u"AXHeading", true, true},   {u"AXTextField", false, true}, {u"AXHeading", std::nullopt, false},
        {u"AXTextArea", std::nullopt, true}, {u"AXStaticText", true, true}, {u"AXGroup", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AxHelper::hasStrongEditabilitySignal(c.role, c.flag), c.expected)
            << std::string(c.role.begin(), c.role.end());
}

TEST_F(Navigation, NearestEditableClimbsAtMostFiveAncestors) {
    // A chain of seven groups with a text area on top.
    sim::Node* top = &app.element->child("area").role(u"AXTextArea");
    std::vector<sim::Node*> chain{top};
    for (int i = 0; i < 7; ++i) chain.push_back(&chain.back()->child(numbered("level", i)).role(u"AXGroup"));

    struct Case {
        const char* name;
        sim::Node* start;
        std::uint64_t expected;
        std::size_t roleReads;
    };
    const Case cases[] = {
        {"parent is the area", chain[1], top->hash(), 2},
        {"area five levels up", chain[5], top->hash(), 6},
        {"area six levels up is out of reach", chain[6], chain[6]->hash(), 6},
    };
    for (const Case& c : cases) {
        world.log.clear();
        EXPECT_EQ(platform.accessibility->hash(ax.nearestEditable(c.start->element())), c.expected) << c.name;
        EXPECT_EQ(world.log.count("copyAttributeValue", "AXRole"), c.roleReads) << c.name;
        EXPECT_EQ(world.log.count("copyAttributeNames"), c.roleReads) << c.name;
    }
}

TEST_F(Navigation, NearestEditableSignals) {
    sim::Node& area = app.element->child("area").role(u"AXTextArea");
    sim::Node& text = area.child("text").role(u"AXStaticText");
    EXPECT_EQ(platform.accessibility->hash(ax.nearestEditable(text.element())), area.hash());

    sim::Node& web = app.element->child("web").role(u"AXWebArea").markerText(u"x", {0, 0});
    sim::Node& inside = web.child("inside").role(u"AXGroup");
    EXPECT_EQ(platform.accessibility->hash(ax.nearestEditable(inside.element())), web.hash())
        << "a marker range makes any role editable";

    sim::Node& flagged = app.element->child("flagged").role(u"AXGroup").set("AXEditable", sim::boolean(true));
    EXPECT_EQ(platform.accessibility->hash(ax.nearestEditable(flagged.element())), flagged.hash());

    // "AXEditable" is read only when the element lists it.
    sim::Node& unlisted = app.element->child("unlisted").role(u"AXGroup").set("AXEditable", sim::boolean(true));
    unlisted.attributeNames(sim::value({AxArray{{AxValue{AxString{u"AXRole"}}}}}));
    world.log.clear();
    EXPECT_EQ(platform.accessibility->hash(ax.nearestEditable(unlisted.element())), unlisted.hash());
    EXPECT_EQ(world.log.count("copyAttributeValue", "AXEditable"), 0u);
}

TEST_F(Navigation, ParentAndChildren) {
    sim::Node& parent = app.element->child("parent");
    sim::Node& a = parent.child("a");
    sim::Node& b = parent.child("b");
    EXPECT_EQ(hashOf(ax.parentElement(a.element())), parent.hash());
    EXPECT_EQ(ax.parentElement(app.element->element()), std::nullopt);

    parent.set("AXChildren", sim::value({AxArray{{AxValue{a.element()}, AxValue{AxString{u"stray"}},
                                                   AxValue{b.element()}}}}));
    const std::vector<AxElement> children = ax.childElements(parent.element());
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(platform.accessibility->hash(children[0]), a.hash());
    EXPECT_EQ(platform.accessibility->hash(children[1]), b.hash());

    parent.set("AXChildren", sim::string(u"not a list"));
    EXPECT_TRUE(ax.childElements(parent.element()).empty());
}

TEST_F(Navigation, IdentityAndIdentifier) {
    sim::Node& field = app.element->child("field");
    const std::string hash = std::to_string(field.hash());
    EXPECT_EQ(ax.elementIdentity(field.element()), "42-" + hash);
    EXPECT_EQ(ax.elementIdentifier(field.element(), u"com.example.editor"),
              u"com.example.editor-42-" + std::u16string(hash.begin(), hash.end()));

    field.invalid();
    EXPECT_EQ(ax.elementIdentity(field.element()), "0-" + hash);
    EXPECT_EQ(ax.elementIdentifier(field.element(), u"b"), u"b-0-" + std::u16string(hash.begin(), hash.end()));
}

class MarkerSelectionReading : public Navigation {
protected:
    sim::Node& web = app.element->child("web").markerText(u"before[sel]after", {6, 5});

    std::optional<MarkerSelection> read() {
        return ax.synthesizeMarkerSelection(web.element(), ax.parameterizedAttributeNames(web.element()));
    }
};

TEST_F(MarkerSelectionReading, ReadsTheThreeParts) {
    EXPECT_EQ(read(), (MarkerSelection{u"before[sel]after", {6, 5}}));
}

TEST_F(MarkerSelectionReading, EachOfTheFourAttributesIsNeeded) {
    for (const char* missing : {"AXStartTextMarkerForTextMarkerRange", "AXEndTextMarkerForTextMarkerRange",
                                "AXTextMarkerRangeForUnorderedTextMarkers", "AXStringForTextMarkerRange"}) {
        AxArray names;
        for (const char* n : {"AXStartTextMarkerForTextMarkerRange", "AXEndTextMarkerForTextMarkerRange",
                              "AXTextMarkerRangeForUnorderedTextMarkers", "AXStringForTextMarkerRange"})
            if (std::string_view(n) != missing) names.items.push_back({AxString{std::u16string(n, n + strlen(n))}});
        web.parameterizedAttributeNames(sim::value({names}));
        world.log.clear();
        EXPECT_EQ(read(), std::nullopt) << missing;
        EXPECT_EQ(world.log.count("copyAttributeValue"), 0u) << missing;
    }
}

TEST_F(MarkerSelectionReading, MissingPieces) {
    struct Case {
        const char* name;
        const char* attribute;
        int failingCall;
        std::optional<MarkerSelection> expected;
    };
    const Case cases[] = {
        {"no range to the document end", "AXTextMarkerRangeForUnorderedTextMarkers", 2,
         MarkerSelection{u"before[sel]", {6, 5}}},
        {"no range to the caret", "AXTextMarkerRangeForUnorderedTextMarkers", 1, std::nullopt},
        {"text before the caret unreadable", "AXStringForTextMarkerRange", 1, std::nullopt},
        {"selected text unreadable", "AXStringForTextMarkerRange", 2, MarkerSelection{u"beforeafter", {6, 0}}},
        {"text after unreadable", "AXStringForTextMarkerRange", 3, MarkerSelection{u"before[sel]", {6, 5}}},
        {"no selection end", "AXEndTextMarkerForTextMarkerRange", 1, std::nullopt},
    };
    for (const Case& c : cases) {
        web.markerText(u"before[sel]after", {6, 5});
        auto original = web.parameterizedAnswer(c.attribute);
        web.parameterized(c.attribute, [original, failing = c.failingCall, calls = 0](const AxValue& p) mutable {
            return ++calls == failing ? sim::error(axError::illegalArgument) : original(p);
        });
        EXPECT_EQ(read(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace nudgewise
