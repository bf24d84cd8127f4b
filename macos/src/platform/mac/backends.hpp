// The backend over Apple's frameworks: one platform call per method, no
// decisions. Built only on Apple, and linked only into the shipped library.
#pragma once

#include "platform/platform.hpp"

namespace nudgewise::mac {

Platform makePlatform();
std::unique_ptr<Accessibility> makeAccessibility();
std::unique_ptr<KeyEvents> makeKeyEvents();
std::unique_ptr<MainLoop> makeMainLoop();
std::unique_ptr<Clock> makeClock();
std::unique_ptr<Pasteboard> makePasteboard();
std::unique_ptr<ScreenCapture> makeScreenCapture();

}  // namespace nudgewise::mac
