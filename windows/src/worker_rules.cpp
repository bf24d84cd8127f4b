#include "nudgewise/worker_rules.hpp"

namespace nudgewise::win {

FocusReport ClassifyFocusChange(const std::optional<FocusContext>& current,
                                const std::optional<FocusContext>& last, std::string_view lastElementId) {
  const std::string_view id = current ? std::string_view(current->elementId) : std::string_view();
  if (id != lastElementId || current.has_value() != last.has_value()) return FocusReport::FocusMoved;
  if (!current) return FocusReport::Nothing;
  // != on doubles: a NaN coordinate is never equal, so it is reported.
  if (current->precedingText != last->precedingText || current->caretX != last->caretX ||
      current->caretY != last->caretY) {
    return FocusReport::SameElementChanged;
  }
  return FocusReport::Nothing;
}

bool SwallowsKey(bool consumeKeys, uint16_t virtualKey, KeyModifiers modifiers) {
  return consumeKeys && virtualKey == VirtualKeyTab && !modifiers.ctrl && !modifiers.alt && !modifiers.win;
}

std::string WithoutCarriageReturns(std::string_view text) {
  std::string out(text);
  std::erase(out, '\r');
  return out;
}

bool IsMemoryClipboardFormat(uint32_t format) {
  // The standard formats whose handle is not global memory.
  constexpr uint32_t bitmap = 2, metafilePicture = 3, palette = 9, enhancedMetafile = 14;
  constexpr uint32_t ownerDisplay = 0x80, displayBitmap = 0x82, displayMetafilePicture = 0x83,
                     displayEnhancedMetafile = 0x8E;
  // Private formats (0x200-0x2FF) and GDI object formats (0x300-0x3FF).
  constexpr uint32_t privateFirst = 0x200, gdiObjectLast = 0x3FF;
  switch (format) {
    case 0:
    case bitmap:
    case metafilePicture:
    case palette:
    case enhancedMetafile:
    case ownerDisplay:
    case displayBitmap:
    case displayMetafilePicture:
    case displayEnhancedMetafile:
      return false;
    default:
      return format < privateFirst || format > gdiObjectLast;
  }
}

}  // namespace nudgewise::win
