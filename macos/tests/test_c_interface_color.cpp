// Screen colour sampling through the C interface: the three byte layouts and
// every way a capture can fail.
#include <gtest/gtest.h>

#include <vector>

#include "c_interface_fixture.hpp"

namespace nudgewise {
namespace {

using namespace quartz;

CapturedImage pixel(std::uint32_t bitmapInfo, std::uint32_t alphaInfo, std::vector<std::uint8_t> bytes) {
    CapturedImage image;
    image.bitmapInfo = bitmapInfo | alphaInfo;
    image.alphaInfo = alphaInfo;
    image.data = std::move(bytes);
    return image;
}

using ColorTest = CInterfaceTest;

TEST_F(ColorTest, ReadsRedGreenAndBlueInEachByteLayout) {
    struct Case {
        const char* name;
        CapturedImage image;
    };
    const Case cases[] = {
        {"32-bit little-endian (BGRA)", pixel(byteOrder32Little, alphaPremultipliedFirst, {0x56, 0x34, 0x12, 0xFF})},
        {"little-endian wins over alpha last", pixel(byteOrder32Little, alphaNoneSkipLast, {0x56, 0x34, 0x12, 0xFF})},
        {"alpha first (ARGB)", pixel(byteOrder32Big, alphaFirst, {0xFF, 0x12, 0x34, 0x56})},
        {"alpha skipped first (XRGB)", pixel(0, alphaNoneSkipFirst, {0x00, 0x12, 0x34, 0x56})},
        {"premultiplied alpha first", pixel(0, alphaPremultipliedFirst, {0x80, 0x12, 0x34, 0x56})},
        {"alpha last (RGBA)", pixel(byteOrder32Big, alphaPremultipliedLast, {0x12, 0x34, 0x56, 0xFF})},
        {"alpha skipped last", pixel(0, alphaNoneSkipLast, {0x12, 0x34, 0x56, 0x00})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.screenImage = c.image;
        EXPECT_EQ(nw_sample_screen_color(10, 20), 0x123456u);
    }
    EXPECT_EQ(world.log.count("CGWindowListCreateImage", "10 20 1 1 4 0 16"), std::size(cases))
        << "one point at nominal resolution, every on-screen window";
}

TEST_F(ColorTest, EveryFailureIsWhite) {
    const CapturedImage good = pixel(byteOrder32Little, alphaFirst, {0x56, 0x34, 0x12, 0xFF});
    struct Case {
        const char* name;
        std::optional<CapturedImage> image;
    };
    std::vector<Case> cases = {{"no image", std::nullopt}};
    auto with = [&](const char* name, auto change) {
        CapturedImage image = good;
        change(image);
        cases.push_back({name, image});
    };
    with("0 pixels wide", [](CapturedImage& i) { i.width = 0; });
    with("0 pixels high", [](CapturedImage& i) { i.height = 0; });
    with("no data", [](CapturedImage& i) { i.data.reset(); });
    with("fewer than 4 bytes of data", [](CapturedImage& i) { i.data = std::vector<std::uint8_t>{1, 2, 3}; });
    with("3 bytes per pixel", [](CapturedImage& i) { i.bitsPerPixel = 24; });
    with("a row shorter than a pixel", [](CapturedImage& i) { i.bytesPerRow = 3; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.screenImage = c.image;
        EXPECT_EQ(nw_sample_screen_color(0, 0), 0xFFFFFFu);
    }
}

TEST_F(ColorTest, WithoutTheScreenRecordingPermissionIsWhiteNotTheDesktopPicture) {
    world.screenImage = pixel(byteOrder32Little, alphaFirst, {0x56, 0x34, 0x12, 0xFF});
    world.desktopPicture = pixel(byteOrder32Little, alphaFirst, {0x30, 0x20, 0x10, 0xFF});
    world.screenRecordingAllowed = false;
    EXPECT_EQ(nw_sample_screen_color(10, 20), 0xFFFFFFu);
    EXPECT_EQ(world.log.count("CGPreflightScreenCaptureAccess"), 1u);
    EXPECT_EQ(world.log.count("CGWindowListCreateImage"), 0u) << "the preflight comes first";
    world.screenRecordingAllowed = true;
    EXPECT_EQ(nw_sample_screen_color(10, 20), 0x123456u);
}

}  // namespace
}  // namespace nudgewise
