#include "nudgewise/caret.hpp"

#include <algorithm>
#include <cstddef>

#include "nudgewise/focus_resolver.hpp"

namespace nudgewise::win {
namespace {

// The estimate's grid: one UTF-16 unit is 8 pixels wide, one line 20 high.
constexpr double estimatedUnitWidth = 8;
constexpr double estimatedLineHeight = 20;
// The width given to a caret whose range reports none.
constexpr double caretWidth = 2;

RectProbe firstRectangle(uia::TextRange& range) {
  RectProbe probe;
  auto rects = range.boundingRectangles();
  if (!rects || rects->size() < 4) return probe;
  probe.x = (*rects)[0];
  probe.y = (*rects)[1];
  probe.width = (*rects)[2];
  probe.height = (*rects)[3];
  probe.found = probe.height > 0;
  return probe;
}

uia::TextRangePtr firstSelectedRange(uia::TextPattern& pattern) {
  auto selection = pattern.selection();
  if (!selection) return nullptr;
  auto length = selection->length();
  if (!length || *length <= 0) return nullptr;
  return selection->element(0);
}

bool isDegenerate(uia::TextRange& range) {
  auto order = range.compareEndpoints(uia::Endpoint::Start, range, uia::Endpoint::End);
  return order && *order == 0;
}

bool isLineBreak(WideChar unit) {
  switch (static_cast<char16_t>(unit)) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// The one character of a range one unit wide; none when it cannot be read,
// is empty or is a line break (which has no place on the caret's line).
std::optional<WideChar> onlyCharacter(uia::TextRange& range) {
  auto text = range.text(1);
  if (!text || text->empty() || isLineBreak((*text)[0])) return std::nullopt;
  return (*text)[0];
}

// A caret at the leading or trailing edge of a character's rectangle: the
// left edge leads in left-to-right text, the right edge in right-to-left.
RectProbe edgeOf(uia::TextRange& character, WideChar unit, bool leading, bool rightToLeftText) {
  RectProbe box = firstRectangle(character);
  if (!box.found) return {};
  const bool rightToLeft = unitDirectionIsRightToLeft(static_cast<char16_t>(unit)).value_or(rightToLeftText);
  if (leading == rightToLeft) box.x += box.width;
  box.width = 0;
  return box;
}

// A degenerate range has no extent, and a conforming provider gives it no
// rectangle: the caret is measured through the character it touches, at
// the leading edge of the one after it, or at the end of the text or of a
// line at the trailing edge of the one before. On an empty line neither is
// on the caret's line, and nothing is found.
RectProbe throughTouchedCharacter(uia::TextRange& caret, bool rightToLeftText) {
  auto after = caret.clone();
  if (!after) return {};
  auto moved = after->moveEndpointByUnit(uia::Endpoint::End, uia::TextUnit::Character, 1);
  if (!moved) return {};
  if (*moved > 0) {
    if (auto unit = onlyCharacter(*after)) return edgeOf(*after, *unit, true, rightToLeftText);
  }
  auto before = caret.clone();
  if (!before) return {};
  moved = before->moveEndpointByUnit(uia::Endpoint::Start, uia::TextUnit::Character, -1);
  if (!moved || *moved == 0) return {};
  auto unit = onlyCharacter(*before);
  if (!unit) return {};
  return edgeOf(*before, *unit, false, rightToLeftText);
}

}  // namespace

RectProbe CaretRangeRect(uia::Element& element, bool rightToLeftText) {
  // The caret range and a bare selection are the same place: once one was
  // measured through its character, the other is not measured again.
  bool measuredDegenerate = false;
  if (auto pattern2 = element.textPattern2()) {
    if (auto caret = pattern2->caretRange()) {
      auto probe = firstRectangle(*caret);
      if (probe.found) return probe;
      if (isDegenerate(*caret)) {
        measuredDegenerate = true;
        probe = throughTouchedCharacter(*caret, rightToLeftText);
        if (probe.found) return probe;
      }
    }
  }
  if (auto pattern = element.textPattern()) {
    if (auto selected = firstSelectedRange(*pattern)) {
      if (measuredDegenerate && isDegenerate(*selected)) return {};
      auto probe = firstRectangle(*selected);
      if (probe.found || measuredDegenerate || !isDegenerate(*selected)) return probe;
      return throughTouchedCharacter(*selected, rightToLeftText);
    }
  }
  return {};
}

RectProbe PreviousCharacterRect(uia::Element& element) {
  auto pattern = element.textPattern();
  if (!pattern) return {};
  auto selected = firstSelectedRange(*pattern);
  if (!selected) return {};
  auto before = selected->clone();
  if (!before) return {};
  // At the start of the document nothing moves and there is no character.
  auto moved = before->moveEndpointByUnit(uia::Endpoint::Start, uia::TextUnit::Character, -1);
  if (!moved || *moved == 0) return {};
  if (!before->moveEndpointByRange(uia::Endpoint::End, *selected, uia::Endpoint::Start)) return {};
  return firstRectangle(*before);
}

CaretGeometryResult resolveCaretRect(uia::Element& element, const uia::Rect& input,
                                     std::string_view precedingText) {
  CaretGeometryResult caret;
  if (auto r = CaretRangeRect(element, detectRTL(precedingText)); r.found) {
    caret = {r.x, r.y, r.width > 0 ? r.width : caretWidth, r.height, "exact", true};
    return caret;
  }
  if (auto p = PreviousCharacterRect(element); p.found) {
    caret = {p.x + p.width, p.y, caretWidth, p.height, "derived", true};
    return caret;
  }
  if (!(input.right - input.left > 10 && input.bottom - input.top > 0)) return caret;

  // Lines count upwards from the field's bottom edge, units rightwards from
  // its left edge.
  const WideString text = Utf8ToWide(precedingText);
  const auto lines = static_cast<double>(std::count(text.begin(), text.end(), WideChar(0x0A)) + 1);
  const std::size_t lastBreak = text.rfind(WideChar(0x0A));
  const auto lastLine = static_cast<double>(lastBreak == WideString::npos ? text.size()
                                                                          : text.size() - lastBreak - 1);
  const double x = std::min<double>(input.right, input.left + estimatedUnitWidth * lastLine);
  const double y = std::max<double>(input.top, input.bottom - lines * estimatedLineHeight);
  caret = {x, y, caretWidth, estimatedLineHeight, "estimated", true};
  return caret;
}

}  // namespace nudgewise::win
