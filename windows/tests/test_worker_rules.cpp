// The worker's decisions: what a polling tick reports, when Tab is
// swallowed, the pasted text, and which clipboard formats come back.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "nudgewise/worker_rules.hpp"

namespace nudgewise::win {
namespace {

FocusContext field(std::string id = "app.exe-42.1") {
  FocusContext context = InitFocusContext();
  context.elementId = std::move(id);
  context.precedingText = "hello";
  context.caretX = 140;
  context.caretY = 210;
  context.caretHeight = 18;
  return context;
}

TEST(ClassifyFocusChange, Table) {
  struct Case {
    const char* name;
    std::optional<FocusContext> current;
    std::optional<FocusContext> last;
    std::string lastElementId;
    FocusReport expected;
  };
  auto changed = [](auto change) {
    FocusContext context = field();
    change(context);
    return context;
  };
  const Case cases[] = {
      {"nothing, as before", std::nullopt, std::nullopt, "", FocusReport::Nothing},
      {"the same field unchanged", field(), field(), "app.exe-42.1", FocusReport::Nothing},
      {"a first field", field(), std::nullopt, "", FocusReport::FocusMoved},
      {"the field left", std::nullopt, field(), "app.exe-42.1", FocusReport::FocusMoved},
      {"another element", field("app.exe-42.2"), field(), "app.exe-42.1", FocusReport::FocusMoved},
      {"caret one line down", changed([](FocusContext& c) { c.caretY = 228; }), field(), "app.exe-42.1",
       FocusReport::SameElementChanged},
      {"caret to the right", changed([](FocusContext& c) { c.caretX = 150; }), field(), "app.exe-42.1",
       FocusReport::SameElementChanged},
      {"other text before the caret", changed([](FocusContext& c) { c.precedingText = "help"; }), field(),
       "app.exe-42.1", FocusReport::SameElementChanged},
      {"a NaN caret", changed([](FocusContext& c) { c.caretX = std::nan(""); }),
       changed([](FocusContext& c) { c.caretX = std::nan(""); }), "app.exe-42.1",
       FocusReport::SameElementChanged},
      {"only the caret height", changed([](FocusContext& c) { c.caretHeight = 30; }), field(), "app.exe-42.1",
       FocusReport::Nothing},
      {"only the caret width", changed([](FocusContext& c) { c.caretWidth = 4; }), field(), "app.exe-42.1",
       FocusReport::Nothing},
      {"only the text after the caret", changed([](FocusContext& c) { c.trailingText = "x"; }), field(),
       "app.exe-42.1", FocusReport::Nothing},
      // A refresh stores its context without touching the last element id.
      {"refreshed element, old id", field("app.exe-42.2"), field("app.exe-42.2"), "app.exe-42.1",
       FocusReport::FocusMoved},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyFocusChange(c.current, c.last, c.lastElementId), c.expected) << c.name;
  }
}

TEST(SwallowsKey, OnlyTabWhileConsumingWithoutControlAltOrWindows) {
  struct Case {
    const char* name;
    bool consume;
    uint16_t key;
    KeyModifiers modifiers;
    bool swallowed;
  };
  const Case cases[] = {
      {"Tab", true, VirtualKeyTab, {}, true},
      {"Shift+Tab", true, VirtualKeyTab, {.shift = true}, true},
      {"Ctrl+Tab", true, VirtualKeyTab, {.ctrl = true}, false},
      {"Alt+Tab", true, VirtualKeyTab, {.alt = true}, false},
      {"Windows+Tab", true, VirtualKeyTab, {.win = true}, false},
      {"Tab, not consuming", false, VirtualKeyTab, {}, false},
      {"A", true, 0x41, {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(SwallowsKey(c.consume, c.key, c.modifiers), c.swallowed) << c.name;
}

TEST(WithoutCarriageReturns, Table) {
  EXPECT_EQ(WithoutCarriageReturns("one\r\ntwo\r\n"), "one\ntwo\n");
  EXPECT_EQ(WithoutCarriageReturns("\r\r"), "");
  EXPECT_EQ(WithoutCarriageReturns("plain"), "plain");
}

TEST(IsMemoryClipboardFormat, Table) {
  struct Case {
    uint32_t format;
    bool memory;
  };
  const Case cases[] = {
      {1, true},        // text
      {2, false},       // bitmap handle
      {3, false},       // metafile picture
      {8, true},        // DIB
      {9, false},       // palette
      {13, true},       // Unicode text
      {14, false},      // enhanced metafile
      {15, true},       // file list
      {17, true},       // DIB version 5
      {0x80, false},    // owner display
      {0x82, false},    // display bitmap
      {0x200, false},   // private
      {0x3FF, false},   // GDI object
      {0xC123, true},   // registered (HTML and the like)
  };
  for (const Case& c : cases) EXPECT_EQ(IsMemoryClipboardFormat(c.format), c.memory) << c.format;
}

}  // namespace
}  // namespace nudgewise::win
