// Screen pixels through the window server's image capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/geometry.hpp"

namespace nudgewise {

struct CapturedImage;  // CGImageRef

namespace quartz {
inline constexpr std::uint32_t windowListOptionOnScreenBelowWindow = 4;
inline constexpr std::uint32_t nullWindowId = 0;
inline constexpr std::uint32_t windowImageNominalResolution = 16;
// CGBitmapInfo byte orders and CGImageAlphaInfo values
inline constexpr std::uint32_t byteOrderMask = 0x7000;
inline constexpr std::uint32_t byteOrder32Little = 0x2000;
inline constexpr std::uint32_t byteOrder32Big = 0x4000;
inline constexpr std::uint32_t alphaPremultipliedLast = 1;
inline constexpr std::uint32_t alphaPremultipliedFirst = 2;
inline constexpr std::uint32_t alphaFirst = 4;
inline constexpr std::uint32_t alphaNoneSkipLast = 5;
inline constexpr std::uint32_t alphaNoneSkipFirst = 6;
}  // namespace quartz

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // CGPreflightScreenCaptureAccess: whether the process may record the
    // screen; never prompts.
    virtual bool preflightAccess() = 0;

    // CGWindowListCreateImage (rect in global display points, top-left origin);
    // null when there is no image
    virtual std::shared_ptr<CapturedImage> windowListImage(Rect rect, std::uint32_t listOption,
                                                   std::uint32_t windowId, std::uint32_t imageOption) = 0;
    // CGImageGetWidth, CGImageGetHeight, CGImageGetBitsPerPixel, CGImageGetBytesPerRow
    virtual std::size_t width(CapturedImage& image) = 0;
    virtual std::size_t height(CapturedImage& image) = 0;
    virtual std::size_t bitsPerPixel(CapturedImage& image) = 0;
    virtual std::size_t bytesPerRow(CapturedImage& image) = 0;
    // CGImageGetBitmapInfo, CGImageGetAlphaInfo
    virtual std::uint32_t bitmapInfo(CapturedImage& image) = 0;
    virtual std::uint32_t alphaInfo(CapturedImage& image) = 0;
    // CGImageGetDataProvider, CGDataProviderCopyData and the bytes of the
    // copy; none when any of the three is absent
    virtual std::optional<std::vector<std::uint8_t>> copyData(CapturedImage& image) = 0;
};

}  // namespace nudgewise
