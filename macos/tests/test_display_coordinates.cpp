#include <gtest/gtest.h>

#include <limits>

#include "sim_fixture.hpp"

namespace nudgewise {
namespace {

using DisplayCoordinateConverter::bestDisplay;

const DisplayGeometry kPrimary{Rect(0, 0, 1440, 900), Rect(0, 0, 1440, 875), Rect(0, 0, 1440, 900), 1};
const DisplayGeometry kSecondary{Rect(1440, 20, 1920, 1080), Rect(1440, 20, 1920, 1055), Rect(1440, -200, 1920, 1080),
                                 1};

class DisplayCoordinates : public SimTest {
protected:
    void displays(const std::vector<DisplayGeometry>& list) {
        world.screens.clear();
        for (std::uint32_t i = 0; i < list.size(); ++i) {
            world.screens.push_back({list[i].appKitFrame, list[i].visibleFrame, i + 1, list[i].backingScaleFactor});
            world.displayBounds[i + 1] = list[i].coreGraphicsBounds;
        }
    }
};

TEST_F(DisplayCoordinates, DisplayListSkipsScreensWithoutANumber) {
    displays({kPrimary, kSecondary});
    world.screens[0].displayId.reset();
    EXPECT_EQ(ax.displayGeometries(), std::vector<DisplayGeometry>{kSecondary});
}

TEST_F(DisplayCoordinates, ConversionExamples) {
    struct Case {
        const char* name;
        Rect input;
        Rect expected;
    };
    const Case cases[] = {
        {"primary", Rect(100, 100, 200, 20), Rect(100, 780, 200, 20)},
        {"secondary above the primary's top", Rect(1500, 0, 10, 10), Rect(1500, 890, 10, 10)},
        {"non-finite gives the zero rectangle", Rect(std::numeric_limits<double>::quiet_NaN(), 0, 5, 5), Rect()},
        {"infinite size", Rect(0, 0, std::numeric_limits<double>::infinity(), 5), Rect()},
        {"null passes unconverted", Rect::null(), Rect::null()},
        {"zero passes unconverted", Rect(), Rect()},
        // Overlaps no display: flipped against the union of the screen
        // frames (1440, 20)-(3360, 1100) joined with (0, 0)-(1440, 900).
        {"off every display", Rect(5000, 5000, 10, 10), Rect(5000, 1100 - 5000 - 10, 10, 10)},
    };
    displays({kPrimary, kSecondary});
    for (const Case& c : cases) EXPECT_EQ(ax.cocoaRect(c.input), c.expected) << c.name;
}

TEST_F(DisplayCoordinates, BestDisplayTiesAndGaps) {
    const DisplayGeometry left{Rect(0, 0, 100, 100), Rect(), Rect(0, 0, 100, 100), 1};
    const DisplayGeometry right{Rect(200, 0, 100, 100), Rect(), Rect(200, 0, 100, 100), 1};
    const std::vector<DisplayGeometry> both{left, right};
    const auto key = &DisplayGeometry::coreGraphicsBounds;
    // Mid points in the gap between the displays.
    EXPECT_EQ(bestDisplay(Rect(90, 10, 125, 10), both, key), right) << "more overlap on the right";
    EXPECT_EQ(bestDisplay(Rect(50, 10, 200, 10), both, key), left) << "equal overlap: the earlier display";
    EXPECT_EQ(bestDisplay(Rect(100, 10, 100, 10), both, key), std::nullopt) << "touching edges only";
    EXPECT_EQ(bestDisplay(Rect(250, 10, 1, 1), both, key), right) << "mid point inside";
}

TEST_F(DisplayCoordinates, NoScreens) {
    const Rect r(10, 20, 30, 40);
    EXPECT_EQ(ax.cocoaRect(r), r);
    EXPECT_EQ(ax.validatedCocoaTextRect(r, Rect(0, 0, 100, 100)), r);
    // Screens without display numbers: an empty display list, but a desktop.
    world.screens = {{Rect(0, 0, 1000, 800), Rect(), std::nullopt, 1}};
    EXPECT_EQ(ax.cocoaRect(r), Rect(10, 800 - 20 - 40, 30, 40));
    EXPECT_EQ(ax.validatedCocoaTextRect(r, std::nullopt), r);
}

TEST_F(DisplayCoordinates, TextRectsAgainstTheAnchor) {
    const Rect anchor(100, 500, 400, 30);
    struct Case {
        const char* name;
        double scale;
        Rect input;  // global display coordinates, primary 900 high
        std::optional<Rect> anchorFrame;
        Rect expected;
    };
    // A 2x2 rectangle whose converted mid point is `dx` left of the anchor,
    // at the anchor's height (AppKit y 510 is global y 900 - 510 - 2 = 388).
    const auto leftOfAnchor = [](double dx) { return Rect(100 - dx - 1, 388, 2, 2); };
    const Case cases[] = {
        {"79 points away is near", 1, leftOfAnchor(79), anchor, Rect(20, 510, 2, 2)},
        {"81 points away, no candidate near: first conversion", 1, leftOfAnchor(81), anchor, Rect(18, 510, 2, 2)},
        {"no anchor accepts the conversion", 1, Rect(1000, 100, 5, 5), std::nullopt, Rect(1000, 795, 5, 5)},
        {"empty anchor accepts the conversion", 1, Rect(1000, 100, 5, 5), Rect(100, 500, 0, 30), Rect(1000, 795, 5, 5)},
        // Reported in pixels at scale 2: the point rectangle (300, 380, 8, 16)
        // arrives as (600, 760, 16, 32), whose conversion lies far below the
        // field; its pixel candidate lies on it.
        {"pixel candidate at scale 2", 2, Rect(600, 760, 16, 32), anchor, Rect(300, 504, 8, 16)},
    };
    for (const Case& c : cases) {
        displays({{Rect(0, 0, 1440, 900), Rect(), Rect(0, 0, 1440, 900), c.scale}});
        EXPECT_EQ(ax.validatedCocoaTextRect(c.input, c.anchorFrame), c.expected) << c.name;
    }
}

TEST_F(DisplayCoordinates, TextRectsNullAndNonFinite) {
    displays({kPrimary});
    const Rect anchor(100, 500, 400, 30);
    EXPECT_EQ(ax.validatedCocoaTextRect(Rect::null(), anchor), Rect::null());
    EXPECT_EQ(ax.validatedCocoaTextRect(Rect(), anchor), Rect());
    EXPECT_EQ(ax.validatedCocoaTextRect(Rect(1, std::numeric_limits<double>::infinity(), 2, 2), anchor), Rect());
    EXPECT_TRUE(Rect::null().isEmpty());
    EXPECT_TRUE(Rect::null().hasFiniteComponents()) << "the null rectangle is not a non-finite one";
}

TEST_F(DisplayCoordinates, PixelCandidatesOnePerDisplay) {
    const std::vector<DisplayGeometry> list{
        {Rect(0, 0, 1440, 900), Rect(), Rect(0, 0, 1440, 900), 2},
        {Rect(1440, 0, 1440, 900), Rect(), Rect(1440, 0, 1440, 900), 0},
        {Rect(2880, 0, 1440, 900), Rect(), Rect(2880, 0, 1440, 900), 1},
    };
    // Pixel bounds: (0,0,2880,1800), none, (2880,0,1440,900); the rectangle
    // straddles the first and the last.
    const std::vector<Rect> candidates =
        DisplayCoordinateConverter::appKitRectsFromPixelRect(Rect(2870, 100, 20, 10), list);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], Rect(1435, 900 - 50 - 5, 10, 5));
    EXPECT_EQ(candidates[1], Rect(2870, 900 - 100 - 10, 20, 10));
    EXPECT_TRUE(DisplayCoordinateConverter::appKitRectsFromPixelRect(Rect(5000, 5000, 1, 1), list).empty());
}

}  // namespace
}  // namespace nudgewise
