// The backend over Apple's frameworks: one platform call per method, no
// decisions. Built only where CMake finds the frameworks.
#pragma once

#include "platform/platform.hpp"

namespace nudgewise::mac {

Platform makePlatform();
std::unique_ptr<Accessibility> makeAccessibility();

}  // namespace nudgewise::mac
