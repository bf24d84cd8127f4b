// Accessibility rectangles into AppKit coordinates against the current screens.
#include "ax_helper.hpp"

namespace nudgewise {
namespace {

bool passesUnconverted(const Rect& r) { return r.isNull() || r == Rect(); }

}  // namespace

std::vector<DisplayGeometry> AxHelper::displayGeometries() {
    std::vector<DisplayGeometry> displays;
    for (const Screen& s : platform_.screens->screens()) {
        if (!s.displayId) continue;
        displays.push_back({s.frame, s.visibleFrame, platform_.screens->displayBounds(*s.displayId),
                            s.backingScaleFactor});
    }
    return displays;
}

Rect AxHelper::legacyDesktopUnionFlip(const Rect& r) {
    Rect desktop = Rect::null();
    for (const Screen& s : platform_.screens->screens()) desktop = desktop.unionWith(s.frame);
    if (desktop.isNull()) return r;
    return {r.x, desktop.maxY() - r.y - r.height, r.width, r.height};
}

Rect AxHelper::cocoaRect(const Rect& r) {
    if (!r.hasFiniteComponents()) return Rect();
    if (passesUnconverted(r)) return r;
    if (const std::optional<Rect> c = DisplayCoordinateConverter::appKitRect(r, displayGeometries())) return *c;
    return legacyDesktopUnionFlip(r);
}

Rect AxHelper::validatedCocoaTextRect(const Rect& r, const std::optional<Rect>& anchor) {
    if (!r.hasFiniteComponents()) return Rect();
    if (passesUnconverted(r)) return r;
    const std::vector<DisplayGeometry> displays = displayGeometries();
    if (displays.empty()) return r;
    const std::optional<Rect> converted = DisplayCoordinateConverter::appKitRect(r, displays);
    const Rect c = converted ? *converted : legacyDesktopUnionFlip(r);
    if (!anchor || anchor->isEmpty()) return c;
    const Rect near = anchor->grownBy(AxHelper::anchorMargin);
    if (near.contains(c.mid())) return c;
    for (const Rect& candidate : DisplayCoordinateConverter::appKitRectsFromPixelRect(r, displays))
        if (near.contains(candidate.mid())) return candidate;
    return c;
}

}  // namespace nudgewise
