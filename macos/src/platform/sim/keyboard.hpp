// Key events as the window server handles them: a key press (the user's, or
// one the library posts) passes the session's enabled taps whose run-loop
// source is on the main loop, on the main thread, and reaches the application
// in front unless a tap drops it. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/key_events.hpp"

namespace nudgewise {

struct QuartzEvent {
    std::uint32_t type = quartz::keyDown;
    std::map<std::uint32_t, std::int64_t> fields;
    std::uint64_t flags = 0;
    std::u16string characters;
};

namespace sim {
struct Tap;
}

struct RunLoopSource {
    std::shared_ptr<sim::Tap> tap;  // a source keeps its port, as on the platform
};

struct QuartzEventSource {
    std::int32_t stateId;
};

}  // namespace nudgewise

namespace nudgewise::sim {

class World;

struct Tap final : EventTap {
    Tap(std::uint64_t eventsOfInterest, TapCallback callback, void* userInfo)
        : eventsOfInterest(eventsOfInterest), callback(callback), userInfo(userInfo) {}
    std::uint64_t eventsOfInterest;
    TapCallback callback;
    void* userInfo;
    bool enabled = false;
    bool valid = true;
    std::weak_ptr<RunLoopSource> source;
};

// A key event as it left the taps, or as it was posted.
struct KeyEventRecord {
    std::uint32_t type;
    std::uint16_t keyCode;
    std::u16string characters;
    std::uint64_t flags;
    std::int64_t field87;
    std::int64_t field42;  // kCGEventSourceUserData
    friend bool operator==(const KeyEventRecord&, const KeyEventRecord&) = default;
};

class Keyboard {
public:
    explicit Keyboard(World& world) : world_(world) {}

    // The user presses a key; the taps see it when the main loop runs.
    void press(std::uint16_t keyCode, std::u16string characters, std::uint64_t flags = 0);
    // The window server disables every enabled tap and sends each the notice
    // (a time-out or user input) through the main loop.
    void disableTaps(std::uint32_t notice);

    // The window server refuses a tap for a reason of its own (a process
    // without the accessibility permission never gets one either).
    bool refuseTaps = false;
    bool failRunLoopSources = false;
    bool failEventSources = false;
    // When set, how many more keyboard events can be created; none after that.
    std::optional<std::size_t> keyboardEventsLeft;

    std::size_t liveTaps() const { return taps_.size(); }
    bool anyTapEnabled() const;
    // What reached the application in front, what a tap dropped and what the
    // library posted, in order.
    const std::vector<KeyEventRecord>& delivered() const { return delivered_; }
    const std::vector<KeyEventRecord>& dropped() const { return dropped_; }
    const std::vector<KeyEventRecord>& posted() const { return posted_; }
    void clearRecords();

private:
    friend class SimKeyEvents;

    void route(std::shared_ptr<QuartzEvent> event);
    static KeyEventRecord record(const QuartzEvent& event);

    World& world_;
    std::vector<std::shared_ptr<Tap>> taps_;  // newest first: taps insert at the head
    std::vector<KeyEventRecord> delivered_;
    std::vector<KeyEventRecord> dropped_;
    std::vector<KeyEventRecord> posted_;
};

}  // namespace nudgewise::sim
