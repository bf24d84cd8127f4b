// The running-applications concern of the platform seam.
#pragma once

#include <optional>
#include <string>

#include "platform/accessibility.hpp"

namespace nudgewise {

struct RunningApplication {
    Pid processIdentifier = 0;
    std::optional<std::u16string> bundleIdentifier;
    std::optional<std::u16string> localizedName;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    virtual std::optional<RunningApplication> runningApplication(Pid pid) = 0;
    // The library's own process.
    virtual Pid currentProcess() = 0;
};

}  // namespace nudgewise
