// The decisions of the worker thread, the keyboard hook and text insertion,
// apart from the Win32 calls that carry them out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nudgewise/focus_context.hpp"

namespace nudgewise::win {

// What one polling tick reports.
enum class FocusReport {
  Nothing,
  // The same element (or still no element), with other text before the
  // caret or the caret moved.
  SameElementChanged,
  // Another element, a field where there was none, or none where there was one.
  FocusMoved,
};

// The tick's context against the last reported one and its element id.
// Only the text before the caret and the caret's position count within one
// element; a caret coordinate that is NaN never equals the last one.
FocusReport ClassifyFocusChange(const std::optional<FocusContext>& current,
                                const std::optional<FocusContext>& last, std::string_view lastElementId);

// The modifiers held while a key went down; `win` is either Windows key.
struct KeyModifiers {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool win = false;
};

inline constexpr uint16_t VirtualKeyTab = 0x09;
inline constexpr uint16_t VirtualKeyShift = 0x10, VirtualKeyControl = 0x11, VirtualKeyAlt = 0x12;
inline constexpr uint16_t VirtualKeyCapsLock = 0x14;
inline constexpr uint16_t VirtualKeyV = 0x56;
inline constexpr uint16_t VirtualKeyLeftWin = 0x5B, VirtualKeyRightWin = 0x5C;
inline constexpr uint16_t VirtualKeyLeftShift = 0xA0, VirtualKeyRightShift = 0xA1;
inline constexpr uint16_t VirtualKeyLeftControl = 0xA2, VirtualKeyRightControl = 0xA3;
inline constexpr uint16_t VirtualKeyLeftAlt = 0xA4, VirtualKeyRightAlt = 0xA5;
// A key code that no layout assigns. Pressed between a modifier's down and
// up, it keeps the modifier from acting alone: Alt opening the menu bar, a
// Windows key the Start menu, Alt+Shift switching the layout.
inline constexpr uint16_t VirtualKeyUnassigned = 0xE8;

// Each side of each modifier, as the keyboard holds it.
struct HeldModifierKeys {
  bool leftShift = false, rightShift = false;
  bool leftControl = false, rightControl = false;
  bool leftAlt = false, rightAlt = false;
  bool leftWin = false, rightWin = false;

  KeyModifiers modifiers() const;
};

// Whether the hook swallows the key: Tab (with or without shift) while
// consuming, never with control, alt or a Windows key held.
bool SwallowsKey(bool consumeKeys, uint16_t virtualKey, KeyModifiers modifiers);

// The text to paste: every carriage return removed, so CR LF becomes LF.
std::string WithoutCarriageReturns(std::string_view text);

// Whether a clipboard format's data is a block of global memory that can be
// copied byte for byte and put back (text, DIB images, file lists, HTML and
// every registered format), rather than a GDI or metafile handle, owner-drawn
// data or a private handle only its owner understands.
bool IsMemoryClipboardFormat(uint32_t format);

// The key-state array a key is translated with (256 entries, high bit down,
// low bit toggled): the held modifiers from the keyboard itself, since the
// translating thread's own array never sees the keys of other applications,
// and Caps Lock's toggle as it really is.
void PrepareTranslationState(std::span<uint8_t, 256> state, const HeldModifierKeys& held, bool capsLockOn);

// One synthesised key.
struct SyntheticKey {
  uint16_t virtualKey;
  bool up;
  bool operator==(const SyntheticKey&) const = default;
};

// The keys that paste while the user holds `held`: Shift, Alt and Windows
// keys are released first and pressed again afterwards, so the target sees
// exactly Ctrl+V (not Ctrl+Shift+V or another shortcut) and the keyboard is
// left as the user holds it; Ctrl is pressed only when no Ctrl is held.
// The unassigned key comes before a release and after a press again, so no
// modifier ever goes up alone.
std::vector<SyntheticKey> PasteKeySequence(const HeldModifierKeys& held);

// Who asks for the text offered on the clipboard.
enum class ClipboardReader {
  Target,        // a window of the process that has the focus
  OtherProcess,  // a window of any other process: a clipboard monitor
  NoWindow,      // opened the clipboard naming no window: anyone
};

// A reader by the window it opened the clipboard with (hasWindow) and that
// window's process, against the focused window's process (0: none known,
// and then every window counts as the target's).
ClipboardReader ClassifyClipboardReader(bool hasWindow, uint32_t readerProcess, uint32_t targetProcess);

// What a request for the offered text gets.
struct RenderDecision {
  bool render = false;       // the reader gets the text
  bool targetTook = false;  // the target has taken it: the paste wait ends
  bool operator==(const RenderDecision&) const = default;
};

// Before Ctrl+V nobody is pasting: every reader gets nothing, and the text
// stays unrendered, so the target's read after Ctrl+V reaches the owner.
// After it, the target gets the text and ends the wait; a monitor of
// another process gets nothing, so it cannot hide the target's read; a
// reader without a window may be the target and gets the text, but does not
// end the wait (the target's own read, if it comes later, then goes unseen,
// and the wait runs to its bound).
RenderDecision DecideRenderRequest(bool pasteSent, ClipboardReader reader);

}  // namespace nudgewise::win
