#include "screen_color.hpp"

namespace nudgewise {

namespace {

// The four bytes the channel choice reads.
constexpr std::size_t pixelBytes = 4;

}  // namespace

std::uint32_t sampleScreenColor(ScreenCapture& capture, double x, double y) {
    // Without the permission a capture still gives an image, of the desktop
    // picture alone, whose colour would be wrong rather than a failure.
    if (!capture.preflightAccess()) return sampleFailureColor;
    // One point at nominal resolution, of every on-screen window.
    auto image = capture.windowListImage(Rect(x, y, 1, 1), quartz::windowListOptionOnScreenBelowWindow,
                                         quartz::nullWindowId, quartz::windowImageNominalResolution);
    if (!image) return sampleFailureColor;
    const auto data = capture.copyData(*image);
    if (!data) return sampleFailureColor;
    if (capture.width(*image) < 1 || capture.height(*image) < 1) return sampleFailureColor;
    // Read the first pixel only where the image says its bytes are there.
    if (capture.bitsPerPixel(*image) < pixelBytes * 8 || capture.bytesPerRow(*image) < pixelBytes ||
        data->size() < pixelBytes)
        return sampleFailureColor;

    const std::uint8_t* b = data->data();
    std::uint32_t red = b[0], green = b[1], blue = b[2];
    if ((capture.bitmapInfo(*image) & quartz::byteOrderMask) == quartz::byteOrder32Little) {
        red = b[2];
        green = b[1];
        blue = b[0];
    } else if (const std::uint32_t alpha = capture.alphaInfo(*image);
               alpha == quartz::alphaFirst || alpha == quartz::alphaNoneSkipFirst ||
               alpha == quartz::alphaPremultipliedFirst) {
        red = b[1];
        green = b[2];
        blue = b[3];
    }
    return red << 16 | green << 8 | blue;
}

}  // namespace nudgewise
