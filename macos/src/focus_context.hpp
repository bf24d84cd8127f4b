// What one focus resolution reports about the focused text field.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/geometry.hpp"

namespace nudgewise {

// How far the caret rectangle can be trusted.
enum class CaretGeometryQuality {
    exact,      // bounds the application reported for the caret position itself
    derived,    // from a neighbouring character or a text run
    estimated,  // from the field's frame and font metrics, or the frame itself
};

std::u16string_view rawValue(CaretGeometryQuality quality);
std::optional<CaretGeometryQuality> caretGeometryQuality(std::u16string_view rawValue);

struct CaretGeometryResult {
    Rect rect;  // AppKit coordinates
    CaretGeometryQuality quality = CaretGeometryQuality::estimated;
    // Only from the text runs: their summed frame widths per UTF-16 unit.
    std::optional<double> observedCharWidth;
};

// Strings are UTF-16; rectangles are in AppKit coordinates (points, origin at
// the bottom-left of the primary display, y up).
struct FocusContext {
    std::u16string appName;
    std::u16string bundleIdentifier;
    std::u16string elementId;
    std::u16string precedingText;
    std::u16string trailingText;
    std::u16string selectedText;
    std::u16string windowTitle;
    std::u16string surroundingContext;
    Rect caretRect;
    Rect inputRect;
    CaretGeometryQuality caretQuality = CaretGeometryQuality::estimated;
    bool isSecureField = false;
    bool isRtl = false;
};

}  // namespace nudgewise
