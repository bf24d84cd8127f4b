#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "completion/payload.h"

namespace completion {
namespace {

// The header pins the offsets; these pin the field types, which the offsets
// alone would not catch (a float in place of a double keeps some offsets).
static_assert(std::is_same_v<decltype(NWFocusContext::appName), const char*>);
static_assert(std::is_same_v<decltype(NWFocusContext::caretX), double>);
static_assert(std::is_same_v<decltype(NWFocusContext::inputHeight), double>);
static_assert(std::is_same_v<decltype(NWFocusContext::caretQuality), const char*>);
static_assert(std::is_same_v<decltype(NWFocusContext::isRtl), bool>);
static_assert(std::is_same_v<decltype(NWKeyEvent::keyCode), std::uint16_t>);
static_assert(std::is_same_v<decltype(NWKeyEvent::characters), const char*>);
static_assert(std::is_standard_layout_v<NWFocusContext> && std::is_trivial_v<NWFocusContext>);
static_assert(std::is_standard_layout_v<NWKeyEvent> && std::is_trivial_v<NWKeyEvent>);

TEST(Payload, FieldsFollowEachOtherInOrder) {
    const std::size_t focus[] = {
        offsetof(NWFocusContext, appName),       offsetof(NWFocusContext, bundleIdentifier),
        offsetof(NWFocusContext, elementId),     offsetof(NWFocusContext, precedingText),
        offsetof(NWFocusContext, trailingText),  offsetof(NWFocusContext, selectedText),
        offsetof(NWFocusContext, windowTitle),   offsetof(NWFocusContext, surroundingContext),
        offsetof(NWFocusContext, caretX),        offsetof(NWFocusContext, caretY),
        offsetof(NWFocusContext, caretWidth),    offsetof(NWFocusContext, caretHeight),
        offsetof(NWFocusContext, inputX),        offsetof(NWFocusContext, inputY),
        offsetof(NWFocusContext, inputWidth),    offsetof(NWFocusContext, inputHeight),
        offsetof(NWFocusContext, caretQuality),
    };
    for (std::size_t i = 0; i < std::size(focus); ++i) EXPECT_EQ(focus[i], i * 8) << "field " << i + 1;
    EXPECT_EQ(offsetof(NWFocusContext, isSecureField), 136u);
    EXPECT_EQ(offsetof(NWFocusContext, isRtl), 137u);

    EXPECT_EQ(offsetof(NWKeyEvent, characters), 8u);
    EXPECT_EQ(offsetof(NWKeyEvent, cmd), 16u);
    EXPECT_EQ(offsetof(NWKeyEvent, ctrl), 17u);
    EXPECT_EQ(offsetof(NWKeyEvent, alt), 18u);
    EXPECT_EQ(offsetof(NWKeyEvent, shift), 19u);
}

}  // namespace
}  // namespace completion
