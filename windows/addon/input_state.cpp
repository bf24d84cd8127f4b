#include "input_state.hpp"

namespace nudgewise::win {
namespace {

bool isDown(int virtualKey) { return (GetAsyncKeyState(virtualKey) & 0x8000) != 0; }

}  // namespace

HWND FocusedWindow() {
  HWND foreground = GetForegroundWindow();
  if (foreground == nullptr) return nullptr;
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  const DWORD thread = GetWindowThreadProcessId(foreground, nullptr);
  if (thread != 0 && GetGUIThreadInfo(thread, &info) && info.hwndFocus != nullptr) return info.hwndFocus;
  return foreground;
}

HeldModifierKeys ReadHeldModifierKeys() {
  // Each side once (under wine every query is a round trip to the server);
  // the side-less codes are either side.
  return {.leftShift = isDown(VK_LSHIFT),
          .rightShift = isDown(VK_RSHIFT),
          .leftControl = isDown(VK_LCONTROL),
          .rightControl = isDown(VK_RCONTROL),
          .leftAlt = isDown(VK_LMENU),
          .rightAlt = isDown(VK_RMENU),
          .leftWin = isDown(VK_LWIN),
          .rightWin = isDown(VK_RWIN)};
}

}  // namespace nudgewise::win
