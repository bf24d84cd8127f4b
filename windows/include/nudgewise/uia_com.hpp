// The seam over COM UI Automation and Win32 (Windows only).
//
// The worker thread creates the UI Automation object and its walkers in its
// apartment and wraps them here; the wrappers must be used and destroyed on
// that thread.
#pragma once

#include <memory>

#include "nudgewise/uia.hpp"

struct IUIAutomation;
struct IUIAutomationTreeWalker;

namespace nudgewise::win::uia::com {

// Each wrapper takes a reference of its own (so the caller may release its
// pointer whenever it likes) and gives it back when destroyed. A null
// pointer gives a null wrapper.
std::unique_ptr<Automation> WrapAutomation(IUIAutomation* automation);
// automation makes the cache request of the walks with properties; without
// one they are plain walks.
std::unique_ptr<TreeWalker> WrapTreeWalker(IUIAutomationTreeWalker* walker, IUIAutomation* automation);
std::unique_ptr<Desktop> MakeWin32Desktop();

}  // namespace nudgewise::win::uia::com
