// The text-measurement concern of the platform seam.
#pragma once

#include <string_view>

namespace nudgewise {

class TextMeasurement {
public:
    virtual ~TextMeasurement() = default;
    // Width in points of the text drawn in the system font of that size.
    virtual double systemFontTextWidth(std::u16string_view text, double pointSize) = 0;
};

}  // namespace nudgewise
