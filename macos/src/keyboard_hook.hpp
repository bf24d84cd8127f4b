// The key-down tap at the head of the session's event stream: every key the
// user presses, in whatever application, goes to the listener, and Tab can be
// swallowed so that the host can use it. The library's own synthetic events
// carry a marker and pass untouched. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/key_events.hpp"
#include "platform/main_loop.hpp"

namespace nudgewise {

struct KeyEventData {
    std::uint16_t keyCode = 0;
    std::u16string characters;  // may be empty
    bool cmd = false;
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
};

class KeyboardHook {
public:
    KeyboardHook(KeyEvents& events, MainLoop& mainLoop) : events_(events), mainLoop_(mainLoop) {}
    KeyboardHook(const KeyboardHook&) = delete;
    KeyboardHook& operator=(const KeyboardHook&) = delete;
    // The tap carries a pointer to the hook, so it goes first.
    ~KeyboardHook() { stop(); }

    // Called for every key-down that is not synthetic; its result is ignored.
    std::function<bool(const KeyEventData&)> onKeyDown;

    // Installs and enables the tap unless one is running. A refused tap (no
    // accessibility permission) leaves the hook stopped, silently.
    void start();
    void stop();
    void setConsumeKeys(bool consume) { consumeKeys_ = consume; }
    bool isRunning() const { return observerTap_ != nullptr; }

    // The integer event fields that hold the synthetic-event marker: 87, and
    // kCGEventSourceUserData (42), the field documented for the poster's own
    // data. The first is not one the platform declares, so whether it
    // survives a post is not known; the marker is written into both and
    // recognised in either.
    static constexpr std::uint32_t syntheticMarkerField = 87;
    static constexpr std::uint32_t syntheticMarkerUserDataField = quartz::eventSourceUserDataField;
    static void markSynthetic(KeyEvents& events, QuartzEvent& event);

private:
    static QuartzEvent* tapCallback(void* proxy, std::uint32_t type, QuartzEvent* event, void* userInfo);
    QuartzEvent* handleTap(std::uint32_t type, QuartzEvent* event);
    bool isSynthetic(QuartzEvent& event);
    std::u16string unicodeString(QuartzEvent& event);

    KeyEvents& events_;
    MainLoop& mainLoop_;
    std::shared_ptr<EventTap> observerTap_;
    std::shared_ptr<RunLoopSource> observerRunLoopSource_;
    bool consumeKeys_ = false;
};

}  // namespace nudgewise
