// Every bound the addon puts on a wait for another application, in one place.
//
// They nest: a UI Automation call ends within its transaction time-out, a
// resolution stops within its budget plus the call in flight, and a command
// the JavaScript thread sends to the worker gives up after a time that
// covers the longest insertion; the keyboard hook waits on none of them.
#pragma once

#include <cstdint>

namespace nudgewise::win::limits {

// UI Automation client (IUIAutomation2): how long to wait for a provider to
// take a connection, and for one request to be answered. The defaults are 2 s
// and 20 s; a browser that is merely busy answers within tens of milliseconds,
// a hung application never.
inline constexpr uint32_t uiaConnectionTimeoutMs = 1000;
inline constexpr uint32_t uiaTransactionTimeoutMs = 1000;

// A polling tick or refresh that has not finished after this long gives up
// and reports nothing: the user has typed on meanwhile, so what it would
// report is stale.
inline constexpr int64_t resolutionBudgetMs = 1500;

// How long insertText and refreshFocusNow wait for the worker to take their
// command. Longer than the longest insertion (the inserter waits at most
// 20 ms for monitors, 1 s for the clipboard, 2 s for the paste and 1 s for
// the restore) and than a resolution with the call in flight, so that only a
// worker stuck in another application runs into it.
inline constexpr uint32_t commandTimeoutMs = 6000;

}  // namespace nudgewise::win::limits
