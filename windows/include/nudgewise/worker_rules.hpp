// The decisions of the worker thread, the keyboard hook and text insertion,
// apart from the Win32 calls that carry them out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace nudgewise::win
