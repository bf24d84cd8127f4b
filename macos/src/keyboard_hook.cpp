#include "keyboard_hook.hpp"

#include <algorithm>
#include <vector>

#include "completion/synthetic_marker.hpp"

namespace nudgewise {

namespace {

constexpr std::uint16_t tabKeyCode = 48;

}  // namespace

void KeyboardHook::start() {
    if (observerTap_) return;
    // Key-down only: key-up and modifier changes are none of the host's business.
    const std::uint64_t mask = std::uint64_t{1} << quartz::keyDown;
    // The hook outlives its tap (stop runs before the hook goes), so the tap
    // holds a plain pointer to it.
    auto tap = events_.createTap(quartz::sessionEventTap, quartz::headInsertEventTap, quartz::tapOptionDefault, mask,
                                 &KeyboardHook::tapCallback, this);
    if (!tap) return;
    observerTap_ = std::move(tap);
    observerRunLoopSource_ = events_.createRunLoopSource(*observerTap_, 0);
    if (observerRunLoopSource_) mainLoop_.addSource(*observerRunLoopSource_);
    events_.enableTap(*observerTap_, true);
}

void KeyboardHook::stop() {
    if (observerRunLoopSource_) {
        mainLoop_.removeSource(*observerRunLoopSource_);
        observerRunLoopSource_.reset();
    }
    if (observerTap_) {
        events_.invalidateTap(*observerTap_);
        observerTap_.reset();
    }
}

void KeyboardHook::markSynthetic(KeyEvents& events, QuartzEvent& event) {
    events.setIntegerField(event, syntheticMarkerField, completion::syntheticEventMarker);
    events.setIntegerField(event, syntheticMarkerUserDataField, completion::syntheticEventMarker);
}

QuartzEvent* KeyboardHook::tapCallback(void*, std::uint32_t type, QuartzEvent* event, void* userInfo) {
    if (userInfo == nullptr) return event;
    // Called by the window server through the run loop, which no exception
    // may reach; a key whose report could not be made passes on.
    try {
        return static_cast<KeyboardHook*>(userInfo)->handleTap(type, event);
    } catch (...) {
        return event;
    }
}

QuartzEvent* KeyboardHook::handleTap(std::uint32_t type, QuartzEvent* event) {
    if (type == quartz::tapDisabledByTimeout || type == quartz::tapDisabledByUserInput) {
        // The system turns off a tap whose callback was too slow; keep it on.
        if (observerTap_) events_.enableTap(*observerTap_, true);
        return event;
    }
    if (type != quartz::keyDown || event == nullptr || isSynthetic(*event)) return event;

    const auto keyCode =
        static_cast<std::uint16_t>(events_.integerField(*event, quartz::keyboardEventKeycodeField));
    const std::uint64_t flags = events_.flags(*event);
    KeyEventData data{keyCode,
                      unicodeString(*event),
                      (flags & quartz::flagMaskCommand) != 0,
                      (flags & quartz::flagMaskControl) != 0,
                      (flags & quartz::flagMaskAlternate) != 0,
                      (flags & quartz::flagMaskShift) != 0};
    // Decided before the listener runs: what it returns never swallows a key.
    const bool swallow = consumeKeys_ && keyCode == tabKeyCode && !data.cmd && !data.ctrl && !data.alt;
    if (onKeyDown) onKeyDown(data);
    return swallow ? nullptr : event;
}

bool KeyboardHook::isSynthetic(QuartzEvent& event) {
    return events_.integerField(event, syntheticMarkerField) == completion::syntheticEventMarker ||
           events_.integerField(event, syntheticMarkerUserDataField) == completion::syntheticEventMarker;
}

std::u16string KeyboardHook::unicodeString(QuartzEvent& event) {
    const long length = events_.unicodeString(event, 0, nullptr);
    if (length <= 0) return {};
    std::vector<char16_t> buffer(static_cast<std::size_t>(length));
    const long got = events_.unicodeString(event, buffer.size(), buffer.data());
    return {buffer.data(), static_cast<std::size_t>(std::clamp(got, 0L, length))};
}

}  // namespace nudgewise
