/* libNudgewise: the focused text field of whichever application is in front,
 * key-down events from every application (with Tab taken for the host when
 * asked), text insertion and screen colours, for a host on macOS.
 *
 * Threads. Callbacks always run on the main thread, which must run its run
 * loop. Functions marked "queued" hand their work to the main queue and return
 * at once; queued work runs in the order it was queued. Functions marked
 * "waits" run on the main thread: at once when called there, otherwise the
 * caller blocks until the main thread has run them, so the main thread must
 * never be waiting for that caller. The rest run on the calling thread.
 *
 * Ownership. A record returned by nw_refresh_focus_now belongs to the host,
 * which passes it to nw_free_focus_context exactly once. A record passed to a
 * callback belongs to the library and lives only while the callback runs, so
 * the host copies what it keeps. Strings the host passes in are copied before
 * the function returns. User-data pointers are handed back unchanged, never
 * dereferenced or freed.
 *
 * Strings are NUL-terminated UTF-8; ill-formed input is read with U+FFFD in
 * place of each ill-formed part. Rectangles are in points with the origin at
 * the top-left corner of the primary display. */
#ifndef NUDGEWISE_H
#define NUDGEWISE_H

#include <stdbool.h>
#include <stdint.h>

#include "completion/payload.h"

#if defined(__GNUC__)
#define NW_EXPORT __attribute__((visibility("default")))
#else
#define NW_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The focused text field changed; `context` is NULL when no text field has the
 * focus any more. */
typedef void (*NWFocusChangeCallback)(const NWFocusContext *context, void *userData);
/* A key went down in whatever application is in front. The result is ignored:
 * only nw_set_consume_keys decides whether Tab is swallowed. */
typedef bool (*NWKeyDownCallback)(const NWKeyEvent *event, void *userData);

/* Whether the process has the accessibility permission; never prompts. Any thread. */
NW_EXPORT bool nw_is_accessibility_trusted(void);
/* Queued: reports the focused field now (when it changed) and then every intervalMs. */
NW_EXPORT void nw_start_focus_polling(int32_t intervalMs);
/* Queued: stops polling; the last report is remembered across a restart. */
NW_EXPORT void nw_stop_focus_polling(void);
/* Queued: starts the key-down tap; without the permission it stays off, silently. */
NW_EXPORT void nw_start_keyboard_hook(void);
/* Queued: stops the key-down tap. */
NW_EXPORT void nw_stop_keyboard_hook(void);
/* Queued: whether Tab without command, control or option is swallowed; off until set. */
NW_EXPORT void nw_set_consume_keys(bool consume);
/* Calling thread: the focus callback and its user data from the next delivery on; NULL silences it. */
NW_EXPORT void nw_set_focus_change_callback(NWFocusChangeCallback callback, void *userData);
/* Calling thread: the key callback and its user data from the next delivery on; NULL silences it. */
NW_EXPORT void nw_set_key_down_callback(NWKeyDownCallback callback, void *userData);
/* Waits: types or pastes the text into the focused application; false for NULL, for a text that is
 * empty without its carriage returns, or when the key events cannot be made. */
NW_EXPORT bool nw_insert_text(const char *text);
/* Calling thread: 0xRRGGBB of the screen pixel at (x, y); 0xFFFFFF on any failure. */
NW_EXPORT uint32_t nw_sample_screen_color(double x, double y);
/* Waits: the focused field now, else the last one seen; NULL when none was ever seen. Free the
 * record with nw_free_focus_context. */
NW_EXPORT NWFocusContext *nw_refresh_focus_now(void);
/* Calling thread: frees a record from nw_refresh_focus_now and its strings; NULL does nothing. */
NW_EXPORT void nw_free_focus_context(NWFocusContext *context);
/* Queued (the string is copied first): fields of the application with exactly this bundle
 * identifier are never reported; NULL clears it. */
NW_EXPORT void nw_set_ignored_bundle_identifier(const char *bundleIdentifier);

#ifdef __cplusplus
}
#endif

#endif /* NUDGEWISE_H */
