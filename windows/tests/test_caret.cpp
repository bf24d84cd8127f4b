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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    auto spec = editWithCaret(c.document, c.caret);
    if (c.textPattern2) spec.text->caret = c.caret;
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
    auto context = desk.resolver.resolve("");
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
