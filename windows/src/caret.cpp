#include "nudgewise/caret.hpp"

#include <algorithm>
#include <cstddef>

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

}  // namespace

RectProbe CaretRangeRect(uia::Element& element) {
  if (auto pattern2 = element.textPattern2()) {
    if (auto caret = pattern2->caretRange()) {
      auto probe = firstRectangle(*caret);
      if (probe.found) return probe;
    }
  }
  if (auto pattern = element.textPattern()) {
    if (auto selected = firstSelectedRange(*pattern)) return firstRectangle(*selected);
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
  if (auto r = CaretRangeRect(element); r.found) {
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
