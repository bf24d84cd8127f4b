// What the keyboard and the focus are now, as the hook and the paste need
// them.
#pragma once

#include <windows.h>

#include "nudgewise/worker_rules.hpp"

namespace nudgewise::win {

// The window with the keyboard focus: the focus of the foreground window's
// thread, which for a Universal Windows app is a window of the app's own
// process rather than of its frame host; the foreground window when that
// thread names none; null when nothing is in front.
HWND FocusedWindow();

// Each side of each modifier from the asynchronous key state, that is as the
// keyboard holds them now, whatever this thread has seen.
HeldModifierKeys ReadHeldModifierKeys();

}  // namespace nudgewise::win
