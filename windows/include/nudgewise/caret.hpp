// Where the caret of a text element is, and how sure we are of it.
#pragma once

#include <string>
#include <string_view>

#include "nudgewise/uia.hpp"

namespace nudgewise::win {

struct CaretGeometryResult {
  double x = 0;
  double y = 0;
  double width = 2;
  double height = 0;
  std::string caretQuality = "estimated";
  bool found = false;
};

// A rectangle read from a text range; found only when it has height.
struct RectProbe {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool found = false;
};

// The caret range ("exact"), else the right edge of the character before
// the selection ("derived"), else an estimate from precedingText (UTF-8)
// inside the input rectangle ("estimated"); not found when the rectangle is
// too small for an estimate.
CaretGeometryResult resolveCaretRect(uia::Element& element, const uia::Rect& input,
                                     std::string_view precedingText);

// The caret range's (else the selection's) own rectangle; a degenerate one
// that has none is measured through the character it touches.
// rightToLeftText decides the edge where the character itself does not
// (a digit, a space).
RectProbe CaretRangeRect(uia::Element& element, bool rightToLeftText = false);
RectProbe PreviousCharacterRect(uia::Element& element);

}  // namespace nudgewise::win
