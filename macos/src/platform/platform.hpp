// The platform seam: one interface per concern, bundled for the parts of the
// library that need several. Everything that decides lives above it.
#pragma once

#include <memory>

#include "platform/accessibility.hpp"
#include "platform/clock.hpp"
#include "platform/key_events.hpp"
#include "platform/main_loop.hpp"
#include "platform/pasteboard.hpp"
#include "platform/screen_capture.hpp"
#include "platform/screens.hpp"
#include "platform/text_measurement.hpp"
#include "platform/workspace.hpp"

namespace nudgewise {

struct Platform {
    std::unique_ptr<Accessibility> accessibility;
    std::unique_ptr<Workspace> workspace;
    std::unique_ptr<Screens> screens;
    std::unique_ptr<TextMeasurement> textMeasurement;
    std::unique_ptr<KeyEvents> keyEvents;
    std::unique_ptr<MainLoop> mainLoop;
    std::unique_ptr<Clock> clock;
    std::unique_ptr<Pasteboard> pasteboard;
    std::unique_ptr<ScreenCapture> screenCapture;
};

// The backends behind the C interface, made on first use and never
// destroyed (the addon that uses them is never destroyed either, and a host
// thread may call in while the process ends). Defined by the backend library
// linked into the program: Apple's frameworks in the shipped library, the
// process's simulated world in the tests and their test builds.
Platform& processPlatform();

}  // namespace nudgewise
