// What screen capture gives: the image a test sets, or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/screen_capture.hpp"

namespace nudgewise {

struct CapturedImage {
    std::size_t width = 1;
    std::size_t height = 1;
    std::size_t bitsPerPixel = 32;
    std::size_t bytesPerRow = 4;
    std::uint32_t bitmapInfo = 0;
    std::uint32_t alphaInfo = 0;
    std::optional<std::vector<std::uint8_t>> data;  // none: no provider or no copy of its data
};

}  // namespace nudgewise
