// The worker's decisions: what a polling tick reports, when Tab is
// swallowed, the pasted text, which clipboard formats come back, the keys
// that paste, who gets the offered text, and the key state a key is
// translated with.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>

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

HeldModifierKeys heldFromBits(unsigned bits) {
  return {.leftShift = (bits & 1) != 0,
          .rightShift = (bits & 2) != 0,
          .leftControl = (bits & 4) != 0,
          .rightControl = (bits & 8) != 0,
          .leftAlt = (bits & 16) != 0,
          .rightAlt = (bits & 32) != 0,
          .leftWin = (bits & 64) != 0,
          .rightWin = (bits & 128) != 0};
}

TEST(PasteKeySequence, NothingHeldIsPlainControlV) {
  const std::vector<SyntheticKey> expected = {
      {VirtualKeyControl, false}, {VirtualKeyV, false}, {VirtualKeyV, true}, {VirtualKeyControl, true}};
  EXPECT_EQ(PasteKeySequence({}), expected);
}

TEST(PasteKeySequence, HeldShiftIsReleasedAroundThePaste) {
  const std::vector<SyntheticKey> expected = {
      {VirtualKeyUnassigned, false}, {VirtualKeyUnassigned, true}, {VirtualKeyLeftShift, true},
      {VirtualKeyControl, false},    {VirtualKeyV, false},         {VirtualKeyV, true},
      {VirtualKeyControl, true},     {VirtualKeyLeftShift, false}, {VirtualKeyUnassigned, false},
      {VirtualKeyUnassigned, true}};
  EXPECT_EQ(PasteKeySequence({.leftShift = true}), expected);
}

// Plays every sequence against a keyboard that holds what the user holds:
// V goes down with exactly Ctrl held, the keyboard ends as the user holds it,
// and no Alt or Windows key goes up (now, or when the user lets go later)
// right after its own down.
TEST(PasteKeySequence, EveryHeldCombinationPastesExactlyControlV) {
  constexpr uint16_t sideKeys[] = {VirtualKeyLeftShift,   VirtualKeyRightShift, VirtualKeyLeftControl,
                                   VirtualKeyRightControl, VirtualKeyLeftAlt,   VirtualKeyRightAlt,
                                   VirtualKeyLeftWin,      VirtualKeyRightWin};
  const auto alone = [](uint16_t key) {
    return key == VirtualKeyLeftAlt || key == VirtualKeyRightAlt || key == VirtualKeyLeftWin ||
           key == VirtualKeyRightWin;
  };
  for (unsigned bits = 0; bits < 256; ++bits) {
    const std::string name = "held bits " + std::to_string(bits);
    std::map<uint16_t, bool> down;
    uint16_t lastDown = 0;
    for (int i = 0; i < 8; ++i) {
      down[sideKeys[i]] = (bits >> i & 1) != 0;
      if (down[sideKeys[i]]) lastDown = sideKeys[i];
    }
    // The side-less Control the sequence presses is the left one.
    const auto key = [](uint16_t k) { return k == VirtualKeyControl ? VirtualKeyLeftControl : k; };
    bool pasted = false;
    for (const SyntheticKey& k : PasteKeySequence(heldFromBits(bits))) {
      if (k.up && alone(k.virtualKey)) {
        EXPECT_NE(lastDown, k.virtualKey) << name;
      }
      if (!k.up) lastDown = k.virtualKey;
      down[key(k.virtualKey)] = !k.up;
      if (k.virtualKey == VirtualKeyV && !k.up) {
        pasted = true;
        EXPECT_TRUE(down[VirtualKeyLeftControl] || down[VirtualKeyRightControl]) << name;
        for (uint16_t other : {VirtualKeyLeftShift, VirtualKeyRightShift, VirtualKeyLeftAlt, VirtualKeyRightAlt,
                               VirtualKeyLeftWin, VirtualKeyRightWin}) {
          EXPECT_FALSE(down[other]) << name << " key " << other;
        }
      }
    }
    EXPECT_TRUE(pasted) << name;
    EXPECT_FALSE(down[VirtualKeyV]) << name;
    EXPECT_FALSE(down[VirtualKeyUnassigned]) << name;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(down[sideKeys[i]], (bits >> i & 1) != 0) << name << " key " << sideKeys[i];
    EXPECT_FALSE(alone(lastDown)) << name;
  }
}

TEST(DecideRenderRequest, OnlyTheTargetAfterThePasteEndsTheWait) {
  struct Case {
    const char* name;
    bool pasteSent;
    ClipboardReader reader;
    RenderDecision expected;
  };
  const Case cases[] = {
      {"target before the paste", false, ClipboardReader::Target, {}},
      {"monitor before the paste", false, ClipboardReader::OtherProcess, {}},
      {"no window before the paste", false, ClipboardReader::NoWindow, {}},
      {"target after the paste", true, ClipboardReader::Target, {.render = true, .targetTook = true}},
      {"monitor after the paste", true, ClipboardReader::OtherProcess, {}},
      {"no window after the paste", true, ClipboardReader::NoWindow, {.render = true, .targetTook = false}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecideRenderRequest(c.pasteSent, c.reader), c.expected) << c.name;
}

TEST(ClassifyClipboardReader, ByTheProcessOfTheFocusedWindow) {
  struct Case {
    const char* name;
    bool hasWindow;
    uint32_t reader;
    uint32_t target;
    ClipboardReader expected;
  };
  const Case cases[] = {
      {"the focused process", true, 40, 40, ClipboardReader::Target},
      {"another process", true, 41, 40, ClipboardReader::OtherProcess},
      {"no window", false, 0, 40, ClipboardReader::NoWindow},
      {"no window, no focus", false, 0, 0, ClipboardReader::NoWindow},
      {"no focused window known", true, 41, 0, ClipboardReader::Target},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyClipboardReader(c.hasWindow, c.reader, c.target), c.expected) << c.name;
  }
}

TEST(PrepareTranslationState, HeldModifiersAndTheRealCapsLock) {
  struct Case {
    const char* name;
    HeldModifierKeys held;
    bool capsLockOn;
    uint8_t capsBefore;  // the thread's own, possibly stale, entry
    std::map<uint16_t, uint8_t> expected;
  };
  const Case cases[] = {
      {"Caps Lock on, nothing held", {}, true, 0,
       {{VirtualKeyCapsLock, 1}, {VirtualKeyShift, 0}, {VirtualKeyControl, 0}, {VirtualKeyAlt, 0}}},
      {"Caps Lock off though the thread saw it on", {}, false, 1, {{VirtualKeyCapsLock, 0}}},
      {"Caps Lock held down while on", {}, true, 0x80, {{VirtualKeyCapsLock, 0x81}}},
      {"right Shift with Caps Lock",
       {.rightShift = true},
       true,
       0,
       {{VirtualKeyCapsLock, 1}, {VirtualKeyShift, 0x80}, {VirtualKeyLeftShift, 0}, {VirtualKeyRightShift, 0x80}}},
      {"AltGr: left Ctrl and right Alt",
       {.leftControl = true, .rightAlt = true},
       false,
       0,
       {{VirtualKeyControl, 0x80},
        {VirtualKeyLeftControl, 0x80},
        {VirtualKeyRightControl, 0},
        {VirtualKeyAlt, 0x80},
        {VirtualKeyLeftAlt, 0},
        {VirtualKeyRightAlt, 0x80}}},
  };
  constexpr uint16_t numLock = 0x90;
  for (const Case& c : cases) {
    std::array<uint8_t, 256> state{};
    // Stale modifiers in the thread's array, and a toggle left alone.
    state[VirtualKeyShift] = state[VirtualKeyControl] = state[VirtualKeyAlt] = 0x80;
    state[VirtualKeyCapsLock] = c.capsBefore;
    state[numLock] = 1;
    PrepareTranslationState(state, c.held, c.capsLockOn);
    for (const auto& [key, value] : c.expected) EXPECT_EQ(state[key], value) << c.name << " key " << key;
    EXPECT_EQ(state[numLock], 1) << c.name;
  }
}

}  // namespace
}  // namespace nudgewise::win
