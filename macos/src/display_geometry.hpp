// Per-display conversion from global display coordinates (points, origin at
// the top-left of the primary display, y down), in which accessibility
// reports rectangles, to AppKit coordinates (points, origin at the
// bottom-left of the primary display, y up), in which the library works.
#pragma once

#include <optional>
#include <vector>

#include "platform/geometry.hpp"

namespace nudgewise {

struct DisplayGeometry {
    Rect appKitFrame;
    Rect visibleFrame;  // carried for callers; no conversion uses it
    Rect coreGraphicsBounds;
    double backingScaleFactor = 1;
    friend bool operator==(const DisplayGeometry&, const DisplayGeometry&) = default;
};

namespace DisplayCoordinateConverter {

// Which rectangle of a display `bestDisplay` compares against.
using KeyPath = Rect DisplayGeometry::*;

// The display that holds r's mid point, else the one r overlaps most (the
// earlier one on equal overlaps), else none.
std::optional<DisplayGeometry> bestDisplay(const Rect& r, const std::vector<DisplayGeometry>& displays, KeyPath keyPath);

Rect appKitRect(const Rect& fromCoreGraphicsRect, const DisplayGeometry& on);
// On the best display by its global bounds; none when no display fits.
std::optional<Rect> appKitRect(const Rect& fromCoreGraphicsRect, const std::vector<DisplayGeometry>& displays);

// Where r would lie if the application reported it in backing pixels
// instead of points: at most one candidate per display, in display order.
std::vector<Rect> appKitRectsFromPixelRect(const Rect& r, const std::vector<DisplayGeometry>& displays);

double intersectionArea(const Rect& a, const Rect& b);

}  // namespace DisplayCoordinateConverter
}  // namespace nudgewise
