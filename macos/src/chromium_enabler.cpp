#include "chromium_enabler.hpp"

#include "field_classification.hpp"

namespace nudgewise {

void ChromiumAccessibilityEnabler::primeIfNeeded(const RunningApplication& application) {
    if (!BrowserAppDetector::needsWebAccessibilityPriming(application.bundleIdentifier)) return;
    const Pid pid = application.processIdentifier;
    if (pid <= 0 || primedPIDs_.contains(pid) || unsupportedPIDs_.contains(pid)) return;
    const AxError code = ax_.setManualAccessibility(true, pid);
    if (code == axError::attributeUnsupported)
        unsupportedPIDs_.insert(pid);
    else if (code == axError::success)
        primedPIDs_.insert(pid);
    // Any other answer (the application busy or not ready) is asked again
    // at the next tick.
}

}  // namespace nudgewise
