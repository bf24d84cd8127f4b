/* The payload records both completion modules hand to their hosts. The field
 * order and types are part of the ABI: the macOS library passes these records
 * through its C interface and the Windows addon builds the same fields in the
 * same order, so the layout is pinned by static assertions below. */
#ifndef COMPLETION_PAYLOAD_H
#define COMPLETION_PAYLOAD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The focused text field. Strings are NUL-terminated UTF-8; rectangles are in
 * screen coordinates with the origin at the top-left of the primary display
 * (points on macOS, pixels on Windows). */
typedef struct NWFocusContext {
    const char *appName;
    const char *bundleIdentifier;
    const char *elementId;
    const char *precedingText;
    const char *trailingText;
    const char *selectedText;
    const char *windowTitle;
    const char *surroundingContext;
    double caretX;
    double caretY;
    double caretWidth;
    double caretHeight;
    double inputX;
    double inputY;
    double inputWidth;
    double inputHeight;
    const char *caretQuality; /* "exact", "derived" or "estimated" */
    bool isSecureField;
    bool isRtl;
} NWFocusContext;

/* One key going down. On Windows `cmd` reports the Windows key. */
typedef struct NWKeyEvent {
    uint16_t keyCode;
    const char *characters; /* UTF-8, may be empty */
    bool cmd;
    bool ctrl;
    bool alt;
    bool shift;
} NWKeyEvent;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define COMPLETION_PAYLOAD_ASSERT(condition, message) static_assert(condition, message)
#else
#define COMPLETION_PAYLOAD_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* Both deliverables are 64-bit (macOS x86_64, Windows x64). */
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
COMPLETION_PAYLOAD_ASSERT(offsetof(NWFocusContext, appName) == 0, "NWFocusContext layout");
COMPLETION_PAYLOAD_ASSERT(offsetof(NWFocusContext, surroundingContext) == 56, "NWFocusContext layout");
COMPLETION_PAYLOAD_ASSERT(offsetof(NWFocusContext, caretX) == 64, "NWFocusContext layout");
COMPLETION_PAYLOAD_ASSERT(offsetof(NWFocusContext, inputHeight) == 120, "NWFocusContext layout");
COMPLETION_PAYLOAD_ASSERT(offsetof(NWFocusContext, caretQuality) == 128, "NWFocusContext layout");
COMPLETION_PAYLOAD_ASSERT(offsetof(NWFocusContext, isSecureField) == 136, "NWFocusContext layout");
COMPLETION_PAYLOAD_ASSERT(offsetof(NWFocusContext, isRtl) == 137, "NWFocusContext layout");
COMPLETION_PAYLOAD_ASSERT(sizeof(NWFocusContext) == 144, "NWFocusContext layout");
COMPLETION_PAYLOAD_ASSERT(offsetof(NWKeyEvent, keyCode) == 0, "NWKeyEvent layout");
COMPLETION_PAYLOAD_ASSERT(offsetof(NWKeyEvent, characters) == 8, "NWKeyEvent layout");
COMPLETION_PAYLOAD_ASSERT(offsetof(NWKeyEvent, cmd) == 16, "NWKeyEvent layout");
COMPLETION_PAYLOAD_ASSERT(offsetof(NWKeyEvent, shift) == 19, "NWKeyEvent layout");
COMPLETION_PAYLOAD_ASSERT(sizeof(NWKeyEvent) == 24, "NWKeyEvent layout");
#endif
COMPLETION_PAYLOAD_ASSERT(sizeof(bool) == 1, "the payload's flags are one byte");

#undef COMPLETION_PAYLOAD_ASSERT

#endif /* COMPLETION_PAYLOAD_H */
