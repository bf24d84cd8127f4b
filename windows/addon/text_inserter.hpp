// Text insertion by paste: the text goes on the clipboard, Ctrl+V is pressed
// with synthesised input, and the user's clipboard comes back afterwards.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "nudgewise/text.hpp"

namespace nudgewise::win {

class TextInserter {
 public:
  // owner: the worker's window, which owns the clipboard while the text is
  // offered and receives the clipboard's render messages.
  explicit TextInserter(HWND owner) : owner_(owner) {}

  // True when the paste was sent. Runs on the owner's thread; sent messages
  // (render requests) keep being handled while it waits.
  bool insertViaPaste(std::string_view utf8);

  // The owner's clipboard messages: WM_RENDERFORMAT, WM_RENDERALLFORMATS,
  // WM_DESTROYCLIPBOARD.
  // Returns whether the message was one of them.
  bool handleClipboardMessage(UINT message, WPARAM wParam);

 private:
  struct SavedFormat {
    UINT format;
    std::vector<unsigned char> bytes;
  };

  std::vector<SavedFormat> saveClipboard();
  void restoreClipboard(const std::vector<SavedFormat>& saved);
  bool renderPendingText();
  void answerRenderRequest();
  // Handles sent messages until the deadline, or until the offer was
  // withdrawn or (stopWhenTaken) the target took the text.
  void handleSentMessages(DWORD timeoutMs, bool stopWhenTaken);
  bool openClipboardWithin(DWORD timeoutMs);

  HWND owner_;
  WideString pending_;         // the offered text
  bool offered_ = false;       // the clipboard holds it for delayed rendering
  bool pasteSent_ = false;     // Ctrl+V has gone to the target
  DWORD targetProcess_ = 0;    // the focused window's process as Ctrl+V went
  bool targetTook_ = false;    // the target read the offered text
};

}  // namespace nudgewise::win
