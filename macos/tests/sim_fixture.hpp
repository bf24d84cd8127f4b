// A simulated platform and the library's accessibility functions over it.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "ax_helper.hpp"
#include "platform/sim/world.hpp"

namespace nudgewise {

inline void PrintTo(const Rect& r, std::ostream* os) {
    if (r.isNull()) *os << "null";
    else *os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}
inline void PrintTo(const TextRange& r, std::ostream* os) { *os << "(" << r.location << ", " << r.length << ")"; }
inline void PrintTo(const DisplayGeometry& d, std::ostream* os) {
    *os << "display ";
    PrintTo(d.appKitFrame, os);
}

// A node label with a number ("child" and 3 give "child3").
inline std::string numbered(std::string_view prefix, int i) {
    std::string label(prefix);
    label += std::to_string(i);
    return label;
}

class SimTest : public ::testing::Test {
protected:
    sim::World world;
    Platform platform = world.platform();
    AxHelper ax{platform};

    // One screen of the given size at the origin in both spaces.
    void oneScreen(double width, double height, double scale = 1) {
        world.screens = {{Rect(0, 0, width, height), Rect(0, 0, width, height - 25), 1, scale}};
        world.displayBounds[1] = Rect(0, 0, width, height);
    }
};

}  // namespace nudgewise
