// Web content in Chromium-based browsers and some Electron applications
// shows its accessibility tree only once an assistive client has asked for
// it; this asks once per process and stops asking a process after success or
// after it answered that it has no such attribute.
#pragma once

#include <set>

#include "ax_helper.hpp"
#include "platform/workspace.hpp"

namespace nudgewise {

class ChromiumAccessibilityEnabler {
public:
    explicit ChromiumAccessibilityEnabler(Platform& platform) : ax_(platform) {}

    void primeIfNeeded(const RunningApplication& application);

private:
    AxHelper ax_;
    // Only ever added to: a number once remembered stays, even if a new
    // process reuses it.
    std::set<Pid> primedPIDs_;
    std::set<Pid> unsupportedPIDs_;
};

}  // namespace nudgewise
