// The conversions of the C interface between the library's records and the
// C payloads. Strings are C-heap copies (strdup), a copy that cannot be made
// stays NULL; each make is undone by its free of the fields and a delete of
// the record.
#pragma once

#include "completion/payload.h"
#include "focus_context.hpp"
#include "keyboard_hook.hpp"

namespace nudgewise {

// AppKit y (origin at the bottom-left of the primary display, y upwards) of
// a rectangle to the payload's top-left y, against the screens as they are
// at the call: the primary display's height less y and height; y unchanged
// with no screen. Main thread.
double appKitYToScreenY(double y, double height);

// Main thread (the rectangles are converted against the screens).
NWFocusContext* makeCFocusContext(const FocusContext& context);
void freeCFocusContextFields(NWFocusContext& record);
NWKeyEvent* makeCKeyEvent(const KeyEventData& key);
void freeCKeyEventFields(NWKeyEvent& record);

}  // namespace nudgewise
