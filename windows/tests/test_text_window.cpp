// The text around the selection: at most 4096 UTF-16 units each side.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace nudgewise::win::testing {
namespace {

// Letters in a sequence that does not repeat within the document, so an
// off-by-some window cannot compare equal.
std::string document(std::size_t length) {
  std::string text;
  uint32_t state = 12345;
  for (std::size_t i = 0; i < length; ++i) {
    state = state * 1103515245u + 12345u;
    text.push_back(static_cast<char>('a' + (state >> 16) % 26));
  }
  return text;
}

struct WindowCase {
  const char* name;
  std::size_t length;
  std::optional<std::pair<int32_t, int32_t>> selection;
  uint32_t fails;
  // Expected windows as [start, end) of the document.
  std::pair<std::size_t, std::size_t> preceding, selected, trailing;
};

TEST(TextWindow, WindowsOfTheDocument) {
  const WindowCase cases[] = {
      {"bare caret in a long document", 10000, std::pair{6000, 6000}, 0, {1904, 6000}, {0, 0}, {6000, 10000}},
      {"caret near the start", 10000, std::pair{10, 10}, 0, {0, 10}, {0, 0}, {10, 4106}},
      {"selection", 10000, std::pair{6000, 6010}, 0, {1904, 6000}, {6000, 6010}, {6010, 10000}},
      {"caret at the very end", 5000, std::pair{5000, 5000}, 0, {904, 5000}, {0, 0}, {0, 0}},
      {"no selection reads the document start", 10000, std::nullopt, 0, {0, 4096}, {0, 0}, {0, 0}},
      {"a failing selection reads the document start", 10000, std::pair{6000, 6000}, uia::sim::FailSelection,
       {0, 4096}, {0, 0}, {0, 0}},
      {"short document", 5, std::pair{3, 3}, 0, {0, 3}, {0, 0}, {3, 5}},
      {"a range that cannot move by characters", 10000, std::pair{6000, 6000}, uia::sim::FailMoveByUnit,
       {1904, 6000}, {0, 0}, {6000, 10000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    const std::string text = document(c.length);
    auto spec = editWithCaret(text, 0);
    spec.text->selection = c.selection;
    spec.fails = c.fails;
    const int edit = desk.add(-1, spec);
    const TextWindow window = ReadTextPatternWindow(*desk.world.element(edit));
    auto slice = [&](std::pair<std::size_t, std::size_t> r) { return text.substr(r.first, r.second - r.first); };
    EXPECT_TRUE(window.read);
    EXPECT_EQ(window.precedingText, slice(c.preceding));
    EXPECT_EQ(window.selectedText, slice(c.selected));
    EXPECT_EQ(window.trailingText, slice(c.trailing));
  }
}

TEST(TextWindow, AClonelessRangeLeavesTheSidesEmpty) {
  Desk desk;
  auto spec = editWithCaret("hello world", 5);
  spec.fails = uia::sim::FailClone;
  const TextWindow window = ReadTextPatternWindow(*desk.world.element(desk.add(-1, spec)));
  EXPECT_TRUE(window.read);
  EXPECT_EQ(window.precedingText, "");
  EXPECT_EQ(window.trailingText, "");
}

TEST(TextWindow, WithoutTextPatternNothingIsRead) {
  Desk desk;
  auto spec = named(ct::Edit, "");
  spec.value = "abc";
  EXPECT_FALSE(ReadTextPatternWindow(*desk.world.element(desk.add(-1, spec))).read);
}

// Only the units up to the selection are ever asked for, however long the
// document is before it.
TEST(TextWindow, TheTextBeforeIsReadInOneBoundedPiece) {
  Desk desk;
  const int edit = desk.add(-1, editWithCaret(document(100000), 90000));
  ReadTextPatternWindow(*desk.world.element(edit));
  EXPECT_EQ(desk.world.count("GetText"), 3u);
  EXPECT_EQ(desk.world.count("MoveEndpointByUnit"), 1u);
}

TEST(TextWindow, UnpairedSurrogatesBecomeReplacementCharacters) {
  Desk desk;
  auto spec = editWithCaret("", 0);
  spec.text->document = WideString{WideChar('a'), WideChar(0xD800), WideChar('b'), WideChar(0xDC00)};
  spec.text->selection = std::pair{2, 2};
  const TextWindow window = ReadTextPatternWindow(*desk.world.element(desk.add(-1, spec)));
  EXPECT_EQ(window.precedingText, "a\xEF\xBF\xBD");
  EXPECT_EQ(window.trailingText, "b\xEF\xBF\xBD");
}

struct ValueCase {
  const char* name;
  int32_t controlType;
  bool textPattern;
  std::optional<std::string> value;
  bool resolves;
  const char* preceding;
};

// Which kinds of element give text, and from which pattern.
TEST(TextWindow, ControlTypesAndPatterns) {
  const ValueCase cases[] = {
      {"edit with only a value", ct::Edit, false, "abc", true, "abc"},
      {"edit with an empty value", ct::Edit, false, "", false, ""},
      {"edit without either pattern", ct::Edit, false, std::nullopt, false, ""},
      {"text pattern wins over the value", ct::Edit, true, "value", true, "hello"},
      {"document", ct::Document, true, std::nullopt, true, "hello"},
      {"combo box with a value", ct::ComboBox, false, "Berlin", true, "Berlin"},
      {"pane with a value", ct::Pane, false, "typed", true, "typed"},
      {"pane with text", ct::Pane, true, std::nullopt, true, "hello"},
      {"pane without either pattern", ct::Pane, false, std::nullopt, false, ""},
      {"button with text", ct::Button, true, "x", false, ""},
      {"link with a value", ct::Hyperlink, false, "x", false, ""},
      {"image with a value", ct::Image, false, "x", false, ""},
      {"menu item with a value", ct::MenuItem, false, "x", false, ""},
      {"static text with text", ct::Text, true, std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    auto spec = editWithCaret("hello", 5);
    spec.controlType = c.controlType;
    if (!c.textPattern) spec.text.reset();
    spec.value = c.value;
    const int element = desk.add(-1, spec);
    auto context = desk.resolver.tryResolveCandidate(*desk.world.element(element), desk.resolver.GetForegroundInfo());
    ASSERT_EQ(context.has_value(), c.resolves);
    if (!context) continue;
    EXPECT_EQ(context->precedingText, c.preceding);
    EXPECT_EQ(context->selectedText, "");
    EXPECT_EQ(context->trailingText, "");
  }
}

}  // namespace
}  // namespace nudgewise::win::testing
