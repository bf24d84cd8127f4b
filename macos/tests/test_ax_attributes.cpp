#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace nudgewise {
namespace {

using AttributeReaders = SimTest;

TEST_F(AttributeReaders, TypeTable) {
    struct Case {
        const char* name;
        sim::Answer answer;
        std::optional<std::u16string> string;
        std::optional<bool> boolean;
        std::optional<std::int64_t> integer;
        std::optional<TextRange> range;
        std::optional<Rect> rect;
    };
    const Rect r(1, 2, 3, 4);
    const Case cases[] = {
        {"string", sim::string(u"abc"), u"abc", {}, {}, {}, {}},
        {"attributed string gives its plain text", sim::attributedString(u"styled"), u"styled", {}, {}, {}, {}},
        {"number", sim::integer(5), {}, true, 5, {}, {}},
        {"zero", sim::integer(0), {}, false, 0, {}, {}},
        {"boolean true", sim::boolean(true), {}, true, 1, {}, {}},
        {"boolean false", sim::boolean(false), {}, false, 0, {}, {}},
        {"range box, negative location kept", sim::rangeBox({-3, 4}), {}, {}, {}, TextRange{-3, 4}, {}},
        {"rect box", sim::rectBox(r), {}, {}, {}, {}, r},
        {"rect box that cannot be opened", sim::value({AxBox{AxBoxType::rect, {}, {}}}), {}, {}, {}, {}, {}},
        {"point box", sim::value({AxBox{AxBoxType::point, {}, {}}}), {}, {}, {}, {}, {}},
        {"element", sim::value({world.addNode("other", 3).element()}), {}, {}, {}, {}, {}},
        {"array", sim::value({AxArray{}}), {}, {}, {}, {}, {}},
        {"success without a value", sim::successWithoutValue(), {}, {}, {}, {}, {}},
        {"no value", sim::error(axError::noValue), {}, {}, {}, {}, {}},
        {"unsupported", sim::error(axError::attributeUnsupported), {}, {}, {}, {}, {}},
        {"cannot complete", sim::error(axError::cannotComplete), {}, {}, {}, {}, {}},
        {"invalid element", sim::error(axError::invalidElement), {}, {}, {}, {}, {}},
        {"api disabled", sim::error(axError::apiDisabled), {}, {}, {}, {}, {}},
        // An error code that still hands a value over is not believed.
        {"error with a value", {axError::failure, AxValue{AxString{u"x"}}}, {}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        sim::Node& node = world.addNode(c.name, 3).set("AXAttribute", c.answer);
        const AxElement e = node.element();
        EXPECT_EQ(ax.stringValue("AXAttribute", e), c.string) << c.name;
        EXPECT_EQ(ax.boolValue("AXAttribute", e), c.boolean) << c.name;
        EXPECT_EQ(ax.intValue("AXAttribute", e), c.integer) << c.name;
        EXPECT_EQ(ax.rangeValue("AXAttribute", e), c.range) << c.name;
        EXPECT_EQ(ax.rectValue("AXAttribute", e), c.rect) << c.name;
        EXPECT_EQ(world.log.countOn(c.name), 5u) << c.name << ": one request per read";
    }
}

TEST_F(AttributeReaders, MissingAttributeIsAbsentNotEmpty) {
    const AxElement e = world.addNode("field", 3).element();
    EXPECT_EQ(ax.stringValue("AXValue", e), std::nullopt);
    EXPECT_EQ(ax.intValue("AXNumberOfCharacters", e), std::nullopt);
}

TEST_F(AttributeReaders, ParameterizedReadersPassTheRangeBoxed) {
    sim::Node& node = world.addNode("field", 3);
    node.parameterized("AXBoundsForRange", [](const AxValue& p) {
        const AxBox* box = p.get<AxBox>();
        if (!box || box->type != AxBoxType::range) return sim::error(axError::illegalArgument);
        return sim::rectBox(Rect(double(box->range->location), double(box->range->length), 1, 1));
    });
    node.parameterized("AXStringForRange", [](const AxValue&) { return sim::attributedString(u"run"); });
    node.parameterized("AXWrongKind", [](const AxValue&) { return sim::rangeBox({1, 2}); });
    const AxElement e = node.element();

    EXPECT_EQ(ax.parameterizedRectValue("AXBoundsForRange", {7, 2}, e), Rect(7, 2, 1, 1));
    EXPECT_EQ(ax.parameterizedStringValue("AXStringForRange", {0, 3}, e), u"run");
    EXPECT_EQ(ax.parameterizedRectValue("AXWrongKind", {0, 0}, e), std::nullopt);
    EXPECT_EQ(ax.parameterizedStringValue("AXMissing", {0, 0}, e), std::nullopt);
}

TEST_F(AttributeReaders, AttributeNameLists) {
    sim::Node& plain = world.addNode("plain", 3).role(u"AXTextField");
    EXPECT_TRUE(ax.attributeNames(plain.element()).contains("AXRole"));

    sim::Node& mixed = world.addNode("mixed", 3).attributeNames(
        sim::value({AxArray{{AxValue{AxString{u"AXRole"}}, AxValue{AxNumber::integer(1)}}}}));
    EXPECT_TRUE(ax.attributeNames(mixed.element()).list().empty());

    sim::Node& quit = world.addNode("quit", 3).role(u"AXTextField").invalid();
    EXPECT_TRUE(ax.attributeNames(quit.element()).list().empty());
    EXPECT_TRUE(ax.parameterizedAttributeNames(quit.element()).list().empty());

    sim::Node& failing = world.addNode("failing", 3).parameterizedAttributeNames(sim::error(axError::failure));
    EXPECT_TRUE(ax.parameterizedAttributeNames(failing.element()).list().empty());
}

TEST_F(AttributeReaders, TextMarkerCaretRect) {
    sim::Node& web = world.addNode("web", 3).markerText(u"hello", {2, 0});
    EXPECT_EQ(ax.textMarkerCaretRect(web.element()), std::nullopt);  // no bounds offered

    web.parameterized("AXBoundsForTextMarkerRange", [](const AxValue&) { return sim::rectBox(Rect(5, 6, 0, 0)); });
    EXPECT_EQ(ax.textMarkerCaretRect(web.element()), Rect(5, 6, 0, 0)) << "empty rectangles are returned too";

    web.set("AXSelectedTextMarkerRange", sim::successWithoutValue());
    world.log.clear();
    EXPECT_EQ(ax.textMarkerCaretRect(web.element()), std::nullopt);
    EXPECT_EQ(world.log.count("copyParameterizedAttributeValue"), 0u);
}

TEST_F(AttributeReaders, RoleTablesAreExact) {
    EXPECT_TRUE(AxHelper::isKnownEditableRole(u"AXComboBox"));
    EXPECT_FALSE(AxHelper::isKnownEditableRole(u"AXTextfield"));
    EXPECT_FALSE(AxHelper::isKnownEditableRole(u"axtextarea"));
    EXPECT_TRUE(AxHelper::isKnownReadOnlyRole(u"AXMenuItem"));
    EXPECT_FALSE(AxHelper::isKnownReadOnlyRole(u"AXTextField"));
}

TEST_F(AttributeReaders, AnUnresponsiveApplicationCostsTheShortTimeOut) {
    sim::Application& app = world.addApplication(42, u"com.example.slow", u"Slow");
    app.element->unresponsive();
    EXPECT_EQ(ax.focusedElement(42), std::nullopt);
    EXPECT_NEAR(world.now, AxHelper::pollMessagingTimeout, 1e-6);

    // The system-wide element carries the time-out for every later request.
    world.now = 0;
    ax.focusedElement();
    EXPECT_EQ(ax.stringValue("AXRole", app.element->element()), std::nullopt);
    EXPECT_NEAR(world.now, AxHelper::pollMessagingTimeout, 1e-6);
}

}  // namespace
}  // namespace nudgewise
