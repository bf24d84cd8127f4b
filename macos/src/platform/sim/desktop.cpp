// The simulated running applications, screens and text measurement.
#include <string>

#include "completion/utf.hpp"
#include "platform/sim/backends.hpp"

namespace nudgewise::sim {

std::optional<RunningApplication> SimWorkspace::frontmostApplication() {
    world_.log.add("frontmostApplication", "workspace", "");
    if (!world_.frontmost) return std::nullopt;
    const Application* app = world_.application(*world_.frontmost);
    if (!app) return std::nullopt;
    return app->info;
}

std::optional<RunningApplication> SimWorkspace::runningApplication(Pid pid) {
    world_.log.add("runningApplication", "workspace", std::to_string(pid));
    const Application* app = world_.application(pid);
    if (!app) return std::nullopt;
    return app->info;
}

Pid SimWorkspace::currentProcess() {
    world_.log.add("currentProcess", "workspace", "");
    return world_.ownPid;
}

std::vector<Screen> SimScreens::screens() {
    world_.log.add("screens", "screens", "");
    return world_.screens;
}

Rect SimScreens::displayBounds(std::uint32_t displayId) {
    world_.log.add("displayBounds", "screens", std::to_string(displayId));
    const auto it = world_.displayBounds.find(displayId);
    return it == world_.displayBounds.end() ? Rect() : it->second;
}

Point SimScreens::mouseLocation() {
    world_.log.add("mouseLocation", "screens", "");
    return world_.mouseLocation;
}

double SimTextMeasurement::systemFontTextWidth(std::u16string_view text, double pointSize) {
    world_.log.add("systemFontTextWidth", "font", world_.log.recording ? completion::utf16ToUtf8(text) : "");
    return world_.textWidth(text, pointSize);
}

}  // namespace nudgewise::sim
