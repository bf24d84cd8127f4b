// The screens concern of the platform seam: the screen list in AppKit
// coordinates, display bounds in global display coordinates, and the mouse.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/geometry.hpp"

namespace nudgewise {

struct Screen {
    Rect frame;
    Rect visibleFrame;
    // The display identifier of the screen's description; absent when the
    // entry is missing or not a number.
    std::optional<std::uint32_t> displayId;
    double backingScaleFactor = 1;
};

class Screens {
public:
    virtual ~Screens() = default;
    // In the platform's order; the first is the primary display.
    virtual std::vector<Screen> screens() = 0;
    virtual Rect displayBounds(std::uint32_t displayId) = 0;
    // AppKit coordinates.
    virtual Point mouseLocation() = 0;
};

}  // namespace nudgewise
