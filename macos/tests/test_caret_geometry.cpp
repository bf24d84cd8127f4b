#include <gtest/gtest.h>

#include <limits>

#include "focus_probe.hpp"
#include "sim_fixture.hpp"

namespace nudgewise {
namespace {

using Request = FocusResolverProbe::CaretRequest;

// Global display coordinates on a 900-point-high primary display: a
// rectangle at AppKit (x, y, w, h) is reported at (x, 900 - y - h, w, h).
Rect reported(double x, double y, double w, double h) { return Rect(x, 900 - y - h, w, h); }

class CaretChain : public SimTest {
protected:
    FocusResolver resolver{platform};
    const Rect anchor{150, 250, 300, 100};  // AppKit
    sim::Node& field = world.addNode("field", 42).role(u"AXTextArea");
    TextWindow window{u"hello world", {7, 0}, 0};

    void SetUp() override { oneScreen(1440, 900); }

    // Answers "AXBoundsForRange" per range: (loc, 0) and (loc - 1, 1).
    void bounds(std::optional<Rect> zeroLength, std::optional<Rect> previous) {
        field.parameterized("AXBoundsForRange", [=](const AxValue& p) {
            const TextRange r = *p.get<AxBox>()->range;
            const std::optional<Rect>& answer = r.length == 0 ? zeroLength : previous;
            return answer ? sim::rectBox(*answer) : sim::error(axError::noValue);
        });
    }

    std::optional<CaretGeometryResult> caret(Request request) {
        return FocusResolverProbe::caret(resolver, field.element(), request);
    }
    Request native(TextRange selection) { return {selection, true, true, anchor, &window}; }
};

TEST_F(CaretChain, ZeroLengthRangeIsExact) {
    bounds(reported(200, 300, 1, 16), std::nullopt);
    const auto c = caret(native({7, 0}));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->quality, CaretGeometryQuality::exact);
    EXPECT_EQ(c->rect, Rect(200, 300, 2, 16));
    EXPECT_FALSE(c->observedCharWidth);
}

TEST_F(CaretChain, ZeroWidthFallsToTextMarkers) {
    bounds(reported(200, 300, 0, 16), reported(192, 300, 8, 16));
    field.markerText(u"hello world", {7, 0});
    field.parameterized("AXBoundsForTextMarkerRange",
                        [this](const AxValue&) { return sim::rectBox(reported(900, 800, 0.5, 18)); });
    const auto c = caret(native({7, 0}));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->quality, CaretGeometryQuality::exact);
    EXPECT_EQ(c->rect, Rect(900, 800, 2, 18)) << "no nearness test for text markers";
}

TEST_F(CaretChain, FarZeroLengthRangeFallsToThePreviousCharacter) {
    bounds(reported(1300, 50, 1, 16), reported(200, 300, 8, 16));
    const auto c = caret(native({7, 0}));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->quality, CaretGeometryQuality::derived);
    EXPECT_EQ(c->rect, Rect(208, 300, 2, 16));
}

TEST_F(CaretChain, CaretAtZeroSkipsThePreviousCharacter) {
    bounds(std::nullopt, reported(200, 300, 8, 16));
    field.frame(reported(150, 250, 300, 100));
    world.log.clear();
    const auto c = caret(native({0, 0}));
    ASSERT_TRUE(c);
    EXPECT_EQ(world.log.count("copyParameterizedAttributeValue", "AXBoundsForRange(0,0)"), 1u);
    EXPECT_EQ(world.log.count("copyParameterizedAttributeValue"), 1u);
    EXPECT_EQ(c->quality, CaretGeometryQuality::estimated);
}

TEST_F(CaretChain, ChildTextRuns) {
    bounds(std::nullopt, std::nullopt);
    field.child("first").role(u"AXStaticText").set("AXValue", sim::string(u"hello")).frame(reported(100, 300, 50, 16));
    field.child("second").role(u"AXStaticText").set("AXValue", sim::string(u" worl")).frame(reported(150, 300, 50, 16));
    struct Case {
        std::int64_t location;
        double x;
    };
    for (const Case c : {Case{7, 170}, Case{5, 150}, Case{12, 200}, Case{0, 100}}) {
        TextWindow text{u"hello world!", {c.location, 0}, 0};
        const auto result = caret({{c.location, 0}, true, true, anchor, &text});
        ASSERT_TRUE(result) << c.location;
        EXPECT_EQ(result->quality, CaretGeometryQuality::derived);
        EXPECT_EQ(result->rect, Rect(c.x, 300, 2, 16)) << c.location;
        EXPECT_EQ(result->observedCharWidth, 10.0);
    }
    // A text shorter than the caret location skips the runs.
    TextWindow shortText{u"hi", {7, 0}, 0};
    field.frame(reported(150, 250, 300, 100));
    EXPECT_EQ(caret({{7, 0}, true, true, anchor, &shortText})->quality, CaretGeometryQuality::estimated);
}

TEST_F(CaretChain, ChildTextRunsCountFromTheElementStartLikeTheRuns) {
    // 6000 units in two runs; the caret at 5000 sits in a window starting at
    // 904, so its window offset is 4096. The second run holds units 4000 to
    // 5999: the caret lies halfway through it.
    bounds(std::nullopt, std::nullopt);
    field.child("a").role(u"AXStaticText").set("AXValue", sim::string(std::u16string(4000, u'a')))
        .frame(reported(100, 300, 400, 16));
    field.child("b").role(u"AXStaticText").set("AXValue", sim::string(std::u16string(2000, u'b')))
        .frame(reported(100, 280, 200, 16));
    TextWindow text{std::u16string(5096, u'a'), {4096, 0}, 904};
    const auto c = caret({{4096, 0}, false, true, anchor, &text});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->rect, Rect(200, 280, 2, 16));
}

TEST_F(CaretChain, FieldFrameEstimate) {
    bounds(std::nullopt, std::nullopt);
    struct Case {
        const char* name;
        Rect frame;  // AppKit
        std::u16string text;
        std::int64_t location;
        Rect expected;
    };
    const Case cases[] = {
        {"exactly 10 wide: the frame", Rect(100, 500, 10, 60), u"ab", 2, Rect(100, 500, 10, 60)},
        // Two lines; "cd" is 14 points wide in the simulation, times 1.1.
        {"second line", Rect(100, 500, 300, 60), u"ab\ncd", 5, Rect(100 + 14 * 1.1, 520, 2, 20)},
        {"10.5 wide gets the estimate", Rect(100, 500, 10.5, 60), u"", 0, Rect(100, 540, 2, 20)},
        {"clamped to the bottom", Rect(100, 500, 300, 60), u"a\nb\nc\nd\ne", 9, Rect(100 + 7 * 1.1, 500, 2, 20)},
        {"short field", Rect(100, 500, 300, 12), u"", 0, Rect(100, 500, 2, 20)},
        {"clamped to the right edge", Rect(100, 500, 20, 30), u"abcdefgh", 8, Rect(120, 510, 2, 20)},
        {"CR LF leaves an empty line", Rect(100, 500, 300, 100), u"a\r\n", 3, Rect(100, 540, 2, 20)},
    };
    for (const Case& c : cases) {
        field.frame(reported(c.frame.x, c.frame.y, c.frame.width, c.frame.height));
        TextWindow text{c.text, {c.location, 0}, 0};
        const auto result = caret({{c.location, 0}, false, true, anchor, &text});
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->quality, CaretGeometryQuality::estimated) << c.name;
        EXPECT_NEAR(result->rect.x, c.expected.x, 1e-9) << c.name;
        EXPECT_EQ(result->rect.y, c.expected.y) << c.name;
        EXPECT_EQ(result->rect.width, c.expected.width) << c.name;
        EXPECT_EQ(result->rect.height, c.expected.height) << c.name;
    }
    // The width cap: 14.63 points per unit at most.
    world.textWidth = [](std::u16string_view t, double) { return 100.0 * double(t.size()); };
    field.frame(reported(100, 500, 300, 60));
    TextWindow text{u"ab", {2, 0}, 0};
    EXPECT_DOUBLE_EQ(caret({{2, 0}, false, true, anchor, &text})->rect.x, 100 + 2 * 14.630000000000003);
}

TEST_F(CaretChain, ARectangleWithANonFiniteComponentCountsAsEmpty) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::optional<Rect> zeroLength, previous, marker;
        bool anchored;
        CaretGeometryQuality quality;
    };
    const Case cases[] = {
        {"text markers with a NaN origin", std::nullopt, reported(200, 300, 8, 16), Rect(nan, 100, 2, 16), true,
         CaretGeometryQuality::derived},
        {"a zero-length range of infinite height, no field frame", Rect(100, 100, 1, inf), reported(200, 300, 8, 16),
         std::nullopt, false, CaretGeometryQuality::derived},
        {"a previous character of NaN width", std::nullopt, Rect(100, 100, nan, 16), std::nullopt, true,
         CaretGeometryQuality::estimated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Node& f = world.addNode(c.name, 42).role(u"AXTextArea").frame(reported(150, 250, 300, 100));
        f.parameterized("AXBoundsForRange", [=](const AxValue& p) {
            const std::optional<Rect>& answer = p.get<AxBox>()->range->length == 0 ? c.zeroLength : c.previous;
            return answer ? sim::rectBox(*answer) : sim::error(axError::noValue);
        });
        if (c.marker) {
            f.markerText(u"hello world", {7, 0});
            f.parameterized("AXBoundsForTextMarkerRange", [=](const AxValue&) { return sim::rectBox(*c.marker); });
        }
        const auto result = FocusResolverProbe::caret(resolver, f.element(),
                                                      {{7, 0}, true, true, c.anchored ? anchor : std::optional<Rect>(),
                                                       &window});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->quality, c.quality);
        EXPECT_FALSE(result->rect.isEmpty());
        if (c.quality == CaretGeometryQuality::derived) {
            EXPECT_EQ(result->rect, Rect(208, 300, 2, 16));
        }
    }
}

TEST_F(CaretChain, RangeBoundsAndTheFrameAreReadOnlyWhereOffered) {
    bounds(reported(200, 300, 1, 16), reported(192, 300, 8, 16));
    field.frame(reported(150, 250, 300, 100));
    struct Case {
        const char* name;
        bool boundsForRange, frame;
        std::optional<CaretGeometryQuality> quality;
        std::size_t boundsRequests, frameReads;
    };
    const Case cases[] = {
        {"both offered: the zero-length range", true, true, CaretGeometryQuality::exact, 1, 0},
        {"no range bounds: the frame's estimate", false, true, CaretGeometryQuality::estimated, 0, 1},
        {"neither: no caret", false, false, std::nullopt, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.log.clear();
        const auto result = caret({{7, 0}, c.boundsForRange, c.frame, anchor, &window});
        EXPECT_EQ(result ? std::optional(result->quality) : std::nullopt, c.quality);
        EXPECT_EQ(world.log.count("copyParameterizedAttributeValue", "AXBoundsForRange(7,0)") +
                      world.log.count("copyParameterizedAttributeValue", "AXBoundsForRange(6,1)"),
                  c.boundsRequests);
        EXPECT_EQ(world.log.count("copyAttributeValue", "AXFrame"), c.frameReads);
    }
}

TEST_F(CaretChain, NothingWorks) {
    bounds(std::nullopt, std::nullopt);
    EXPECT_FALSE(caret(native({3, 0})));
    EXPECT_FALSE(caret({{3, 0}, false, false, std::nullopt, nullptr}));
}

TEST_F(CaretChain, TextRunWalkIsBounded) {
    bounds(std::nullopt, std::nullopt);
    // 400 children, and a chain 10 levels deep whose only text lies at depth 9.
    sim::Node* deep = &field;
    for (int i = 1; i <= 9; ++i) deep = &deep->child(numbered("deep", i)).role(u"AXGroup");
    deep->role(u"AXStaticText").set("AXValue", sim::string(u"deep")).frame(reported(0, 0, 10, 10));
    for (int i = 0; i < 400; ++i) field.child(numbered("c", i)).role(u"AXGroup");
    world.log.clear();
    TextWindow text{u"hello", {2, 0}, 0};
    EXPECT_FALSE(caret({{2, 0}, false, false, std::nullopt, &text}));
    EXPECT_EQ(world.log.count("copyAttributeValue", "AXRole"), 300u);
    EXPECT_EQ(world.log.countOn("deep9"), 0u);
}

TEST(CaretGeometryQuality, RawValues) {
    for (auto q : {CaretGeometryQuality::exact, CaretGeometryQuality::derived, CaretGeometryQuality::estimated})
        EXPECT_EQ(caretGeometryQuality(rawValue(q)), q);
    EXPECT_EQ(caretGeometryQuality(u"Exact"), std::nullopt);
}

}  // namespace
}  // namespace nudgewise
