// The colour of one screen pixel, for the host to match its overlay to what
// lies beneath it.
#pragma once

#include <cstdint>

#include "platform/screen_capture.hpp"

namespace nudgewise {

// What every failure gives; it cannot be told from a white pixel.
inline constexpr std::uint32_t sampleFailureColor = 0xFFFFFF;

// 0xRRGGBB of the pixel at (x, y), global display points with the origin at
// the top-left of the primary display. No colour-space conversion; alpha is
// ignored and premultiplied values are returned as they are.
std::uint32_t sampleScreenColor(ScreenCapture& capture, double x, double y);

}  // namespace nudgewise
