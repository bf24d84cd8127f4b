// The caret rectangle: the caret range, the character before the selection,
// or an estimate from the text inside the field.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "nudgewise/caret.hpp"

namespace nudgewise::win::testing {
namespace {

using Rects = std::map<std::pair<int32_t, int32_t>, std::vector<double>>;

struct CaretCase {
  const char* name;
  std::string document;
  int32_t caret;             // bare selection here
  bool textPattern2;
  Rects rects;               // GetBoundingRectangles per range
  uia::Rect input;
  bool found;
  double x, y, width, height;
  const char* quality;
};

void expectCaret(const CaretCase& c, bool measuresDegenerateRanges) {
  SCOPED_TRACE(c.name);
  Desk desk;
  auto spec = editWithCaret(c.document, c.caret);
  if (c.textPattern2) spec.text->caret = c.caret;
  spec.text->measuresDegenerateRanges = measuresDegenerateRanges;
  spec.text->rectangles = [rects = c.rects](int32_t start, int32_t end) {
    auto it = rects.find({start, end});
    return it == rects.end() ? std::vector<double>{} : it->second;
  };
  const int edit = desk.add(-1, spec);
  const TextWindow text = ReadTextPatternWindow(*desk.world.element(edit));
  const CaretGeometryResult caret = resolveCaretRect(*desk.world.element(edit), c.input, text.precedingText);
  EXPECT_EQ(caret.found, c.found);
  EXPECT_EQ(caret.x, c.x);
  EXPECT_EQ(caret.y, c.y);
  EXPECT_EQ(caret.width, c.width);
  EXPECT_EQ(caret.height, c.height);
  EXPECT_EQ(caret.caretQuality, c.quality);
}

TEST(Caret, Methods) {
  const uia::Rect field{100, 200, 400, 260};
  const CaretCase cases[] = {
      {"caret range of width 0 becomes 2 wide", "abcdef", 3, true, {{{3, 3}, {150, 210, 0, 18}}}, field, true,
       150, 210, 2, 18, "exact"},
      {"caret range with its own width", "abcdef", 3, true, {{{3, 3}, {150, 210, 1, 18}}}, field, true, 150, 210,
       1, 18, "exact"},
      {"caret range of height 0 falls to the previous character", "abcdef", 3, true,
       {{{3, 3}, {150, 210, 0, 0}}, {{2, 3}, {141, 211, 8, 17}}}, field, true, 149, 211, 2, 17, "derived"},
      {"the selection's own rectangle without TextPattern2", "abcdef", 3, false, {{{3, 3}, {150, 210, 0, 18}}},
       field, true, 150, 210, 2, 18, "exact"},
      {"fewer than four values are no rectangle", "abcdef", 3, true,
       {{{3, 3}, {150, 210, 0}}, {{2, 3}, {141, 211, 8, 17}}}, field, true, 149, 211, 2, 17, "derived"},
      {"start of the document: the estimate", "abcdef", 0, true, {}, field, true, 100, 240, 2, 20, "estimated"},
      {"two lines, the last of 2 units", "first\nab", 8, false, {}, field, true, 116, 220, 2, 20, "estimated"},
      {"six lines reach the top edge", "1\n2\n3\n4\n5\n6", 11, false, {}, field, true, 108, 200, 2, 20,
       "estimated"},
      {"a long last line stops at the right edge", std::string(100, 'x'), 100, false, {}, field, true, 400, 240,
       2, 20, "estimated"},
      {"units, not bytes or characters", "\xC3\xA9\xF0\x9F\x98\x80", 3, false, {}, field, true, 124, 240, 2, 20,
       "estimated"},
      {"a field 10 pixels wide gives nothing", "abc", 3, false, {}, {100, 200, 110, 260}, false, 0, 0, 2, 0,
       "estimated"},
      {"a field without height gives nothing", "abc", 3, false, {}, {100, 200, 400, 200}, false, 0, 0, 2, 0,
       "estimated"},
  };
  // A provider that measures the bare caret itself, as browsers do.
  for (const auto& c : cases) expectCaret(c, true);
}

// Edit and RichEdit give a degenerate range no rectangle, as documented: the
// caret is measured through the character it touches.
TEST(Caret, ThroughTheTouchedCharacter) {
  const uia::Rect field{100, 200, 400, 260};
  const CaretCase cases[] = {
      {"the leading edge of the next character", "abc def", 3, false, {{{3, 4}, {150, 210, 4, 18}}}, field, true,
       150, 210, 2, 18, "exact"},
      {"the caret range of TextPattern2 likewise", "abc def", 3, true, {{{3, 4}, {150, 210, 4, 18}}}, field, true,
       150, 210, 2, 18, "exact"},
      {"the start of a line: its first character, not the line break", "first\nsecond", 6, false,
       {{{6, 7}, {100, 230, 8, 18}}, {{5, 6}, {140, 210, 4, 18}}}, field, true, 100, 230, 2, 18, "exact"},
      {"the end of the text: the trailing edge of the last character", "abc", 3, false,
       {{{2, 3}, {116, 210, 8, 18}}}, field, true, 124, 210, 2, 18, "exact"},
      {"the end of a line: the character before the line break", "abc\ndef", 3, false,
       {{{2, 3}, {116, 210, 8, 18}}, {{3, 4}, {124, 210, 4, 18}}}, field, true, 124, 210, 2, 18, "exact"},
      {"the end of a line ended by CR LF", "abc\r\ndef", 3, false,
       {{{2, 3}, {116, 210, 8, 18}}, {{3, 4}, {124, 210, 4, 18}}}, field, true, 124, 210, 2, 18, "exact"},
      {"right to left: the right edge of the next character", "\u05E9\u05DC\u05D5\u05DD", 2, false,
       {{{2, 3}, {200, 210, 8, 18}}}, field, true, 208, 210, 2, 18, "exact"},
      {"right to left at the end: the left edge of the last character", "\u05E9\u05DC\u05D5\u05DD", 4, false,
       {{{3, 4}, {180, 210, 8, 18}}}, field, true, 180, 210, 2, 18, "exact"},
      {"a space in right-to-left text takes the text's direction", "\u05E9\u05DC\u05D5\u05DD \u05D0", 4, false,
       {{{4, 5}, {170, 210, 4, 18}}}, field, true, 174, 210, 2, 18, "exact"},
      {"an empty line: neither neighbour is on it", "abc\n\ndef", 4, false,
       {{{3, 4}, {124, 210, 4, 18}}, {{4, 5}, {100, 230, 4, 18}}}, field, true, 128, 210, 2, 18, "derived"},
      {"an empty document: the estimate", "", 0, true, {}, field, true, 100, 240, 2, 20, "estimated"},
      {"a character off screen gives no rectangle", "abc def", 3, false, {}, field, true, 124, 240, 2, 20,
       "estimated"},
  };
  for (const auto& c : cases) expectCaret(c, false);
}

TEST(Caret, AtMostThreeRangeQueries) {
  Desk desk;
  auto spec = editWithCaret("abcdef", 3);
  spec.text->caret = 3;
  const int edit = desk.add(-1, spec);
  resolveCaretRect(*desk.world.element(edit), {100, 200, 400, 260}, "abc");
  EXPECT_EQ(desk.world.count("GetBoundingRectangles"), 3u);
}

// When no method finds a caret, the field's own top-left corner stands in,
// and a field without area gives no context at all.
TEST(Caret, FallbackToTheFieldCorner) {
  struct Case {
    uia::Rect input;
    bool reported;
  };
  const Case cases[] = {{{100, 200, 110, 230}, true}, {{100, 200, 100, 230}, false}, {{100, 200, 400, 200}, false}};
  for (const auto& c : cases) {
    Desk desk;
    auto spec = editWithCaret("abc", 3);
    spec.rect = c.input;
    desk.world.setFocus(desk.add(-1, spec));
    auto context = desk.resolve("");
    ASSERT_EQ(context.has_value(), c.reported) << c.input.right;
    if (!context) continue;
    EXPECT_EQ(context->caretX, 100);
    EXPECT_EQ(context->caretY, 200);
    EXPECT_EQ(context->caretWidth, 2);
    EXPECT_EQ(context->caretHeight, 30);
    EXPECT_EQ(context->caretQuality, "estimated");
  }
}

}  // namespace
}  // namespace nudgewise::win::testing
