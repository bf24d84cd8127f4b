#include "nudgewise/worker_rules.hpp"

#include <utility>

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

KeyModifiers HeldModifierKeys::modifiers() const {
  return {.ctrl = leftControl || rightControl,
          .alt = leftAlt || rightAlt,
          .shift = leftShift || rightShift,
          .win = leftWin || rightWin};
}

void PrepareTranslationState(std::span<uint8_t, 256> state, const HeldModifierKeys& held, bool capsLockOn) {
  const KeyModifiers either = held.modifiers();
  const std::pair<uint16_t, bool> keys[] = {
      {VirtualKeyShift, either.shift},      {VirtualKeyLeftShift, held.leftShift},
      {VirtualKeyRightShift, held.rightShift}, {VirtualKeyControl, either.ctrl},
      {VirtualKeyLeftControl, held.leftControl}, {VirtualKeyRightControl, held.rightControl},
      {VirtualKeyAlt, either.alt},          {VirtualKeyLeftAlt, held.leftAlt},
      {VirtualKeyRightAlt, held.rightAlt},
  };
  for (const auto& [key, down] : keys) state[key] = down ? 0x80 : 0;
  state[VirtualKeyCapsLock] = static_cast<uint8_t>((state[VirtualKeyCapsLock] & 0x80) | (capsLockOn ? 1 : 0));
}

std::vector<SyntheticKey> PasteKeySequence(const HeldModifierKeys& held) {
  const std::pair<uint16_t, bool> releasable[] = {
      {VirtualKeyLeftShift, held.leftShift}, {VirtualKeyRightShift, held.rightShift},
      {VirtualKeyLeftAlt, held.leftAlt},     {VirtualKeyRightAlt, held.rightAlt},
      {VirtualKeyLeftWin, held.leftWin},     {VirtualKeyRightWin, held.rightWin},
  };
  std::vector<uint16_t> released;
  for (const auto& [key, down] : releasable) {
    if (down) released.push_back(key);
  }
  const bool pressControl = !held.modifiers().ctrl;

  std::vector<SyntheticKey> keys;
  const auto mask = [&] {
    keys.push_back({VirtualKeyUnassigned, false});
    keys.push_back({VirtualKeyUnassigned, true});
  };
  if (!released.empty()) mask();
  for (uint16_t key : released) keys.push_back({key, true});
  if (pressControl) keys.push_back({VirtualKeyControl, false});
  keys.push_back({VirtualKeyV, false});
  keys.push_back({VirtualKeyV, true});
  if (pressControl) keys.push_back({VirtualKeyControl, true});
  for (uint16_t key : released) keys.push_back({key, false});
  if (!released.empty()) mask();
  return keys;
}

ClipboardReader ClassifyClipboardReader(bool hasWindow, uint32_t readerProcess, uint32_t targetProcess) {
  if (!hasWindow) return ClipboardReader::NoWindow;
  return targetProcess == 0 || readerProcess == targetProcess ? ClipboardReader::Target
                                                              : ClipboardReader::OtherProcess;
}

RenderDecision DecideRenderRequest(bool pasteSent, ClipboardReader reader) {
  if (!pasteSent) return {};
  switch (reader) {
    case ClipboardReader::Target:
      return {.render = true, .targetTook = true};
    case ClipboardReader::NoWindow:
      return {.render = true, .targetTook = false};
    case ClipboardReader::OtherProcess:
      break;
  }
  return {};
}

}  // namespace nudgewise::win
