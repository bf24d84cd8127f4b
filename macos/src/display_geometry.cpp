#include "display_geometry.hpp"

namespace nudgewise::DisplayCoordinateConverter {

double intersectionArea(const Rect& a, const Rect& b) {
    const Rect i = a.intersection(b);
    return i.isNull() ? 0 : i.width * i.height;
}

std::optional<DisplayGeometry> bestDisplay(const Rect& r, const std::vector<DisplayGeometry>& displays,
                                           KeyPath keyPath) {
    const Point m = r.mid();
    for (const DisplayGeometry& d : displays)
        if ((d.*keyPath).contains(m)) return d;
    std::optional<DisplayGeometry> best;
    double bestArea = 0;
    for (const DisplayGeometry& d : displays) {
        if (!(d.*keyPath).intersects(r)) continue;
        const double area = intersectionArea(d.*keyPath, r);
        // Only a strictly larger overlap displaces an earlier display.
        if (!best || area > bestArea) {
            best = d;
            bestArea = area;
        }
    }
    return best;
}

Rect appKitRect(const Rect& r, const DisplayGeometry& on) {
    const Rect& cg = on.coreGraphicsBounds;
    const Rect& ak = on.appKitFrame;
    return {r.minX() - cg.minX() + ak.minX(), ak.maxY() - (r.minY() - cg.minY()) - r.height, r.width, r.height};
}

std::optional<Rect> appKitRect(const Rect& r, const std::vector<DisplayGeometry>& displays) {
    const std::optional<DisplayGeometry> d = bestDisplay(r, displays, &DisplayGeometry::coreGraphicsBounds);
    if (!d) return std::nullopt;
    return appKitRect(r, *d);
}

std::vector<Rect> appKitRectsFromPixelRect(const Rect& p, const std::vector<DisplayGeometry>& displays) {
    std::vector<Rect> candidates;
    for (const DisplayGeometry& d : displays) {
        const double s = d.backingScaleFactor;
        if (!(s > 0)) continue;
        const Rect& cg = d.coreGraphicsBounds;
        const Rect pb{cg.minX() * s, cg.minY() * s, cg.width * s, cg.height * s};
        if (!p.intersects(pb) && !pb.contains(p.mid())) continue;
        const Rect q{cg.minX() + (p.minX() - pb.minX()) / s, cg.minY() + (p.minY() - pb.minY()) / s, p.width / s,
                     p.height / s};
        candidates.push_back(appKitRect(q, d));
    }
    return candidates;
}

}  // namespace nudgewise::DisplayCoordinateConverter
