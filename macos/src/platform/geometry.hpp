// Points, rectangles and ranges with the platform's meaning of their tests.
#pragma once

#include <algorithm>
#include <cstdint>

namespace nudgewise {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// The platform's rectangle. The platform spells its null rectangle (the
// result of intersecting disjoint rectangles, the start of a union) with
// infinite origin components; here it is a state of its own, so that a test
// for non-finite components and a test for the null rectangle never see the
// same value. Min and max values treat negative sizes as the platform does.
class Rect {
public:
    constexpr Rect() = default;
    constexpr Rect(double x, double y, double width, double height) : x(x), y(y), width(width), height(height) {}

    static constexpr Rect null() {
        Rect r;
        r.null_ = true;
        return r;
    }

    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    constexpr bool isNull() const { return null_; }
    constexpr bool isEmpty() const { return null_ || width == 0 || height == 0; }
    bool hasFiniteComponents() const;

    constexpr double minX() const { return std::min(x, x + width); }
    constexpr double maxX() const { return std::max(x, x + width); }
    constexpr double minY() const { return std::min(y, y + height); }
    constexpr double maxY() const { return std::max(y, y + height); }
    constexpr double midX() const { return (minX() + maxX()) / 2; }
    constexpr double midY() const { return (minY() + maxY()) / 2; }
    constexpr Point mid() const { return {midX(), midY()}; }

    // Minimum edges inside, maximum edges outside.
    bool contains(Point p) const;
    // Null when the rectangles share no area (touching edges share none).
    Rect intersection(const Rect& other) const;
    bool intersects(const Rect& other) const { return !intersection(other).isNull(); }
    // The smallest rectangle holding both; the null rectangle is neutral.
    Rect unionWith(const Rect& other) const;
    // The rectangle grown by `d` on every side.
    constexpr Rect grownBy(double d) const { return {x - d, y - d, width + 2 * d, height + 2 * d}; }

    friend bool operator==(const Rect&, const Rect&) = default;

private:
    bool null_ = false;
};

// A range of UTF-16 code units, as the platform's signed range.
struct TextRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
    friend bool operator==(const TextRange&, const TextRange&) = default;
};

}  // namespace nudgewise
