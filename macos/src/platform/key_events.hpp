// Quartz key events and the event tap, as the keyboard hook and text
// insertion use them. Events, run-loop sources and event sources are the
// platform's own objects behind opaque types (CGEventRef, CFRunLoopSourceRef,
// CGEventSourceRef on macOS; records of the simulation in the tests). A tap is
// a backend's object of its own, derived from EventTap. Numbers the library
// passes to the platform keep the platform's values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace nudgewise {

struct QuartzEvent;
struct RunLoopSource;
struct QuartzEventSource;

namespace quartz {
inline constexpr std::uint32_t keyDown = 10;  // kCGEventKeyDown
inline constexpr std::uint32_t keyUp = 11;    // kCGEventKeyUp
inline constexpr std::uint32_t tapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t tapDisabledByUserInput = 0xFFFFFFFF;

inline constexpr std::uint32_t hidEventTap = 0;      // kCGHIDEventTap
inline constexpr std::uint32_t sessionEventTap = 1;  // kCGSessionEventTap
inline constexpr std::uint32_t headInsertEventTap = 0;
inline constexpr std::uint32_t tapOptionDefault = 0;  // active: may drop events

inline constexpr std::uint32_t keyboardEventKeycodeField = 9;
inline constexpr std::uint32_t eventSourceUserDataField = 42;  // kCGEventSourceUserData
inline constexpr std::int32_t combinedSessionState = 0;

inline constexpr std::uint64_t flagMaskShift = 0x20000;
inline constexpr std::uint64_t flagMaskControl = 0x40000;
inline constexpr std::uint64_t flagMaskAlternate = 0x80000;
inline constexpr std::uint64_t flagMaskCommand = 0x100000;
}  // namespace quartz

// An event tap as a backend makes it; only that backend looks inside.
class EventTap {
public:
    virtual ~EventTap() = default;

protected:
    EventTap() = default;
};

// Called by the platform for every tapped event; returning null drops it.
using TapCallback = QuartzEvent* (*)(void* proxy, std::uint32_t type, QuartzEvent* event, void* userInfo);

class KeyEvents {
public:
    virtual ~KeyEvents() = default;

    // CGEventTapCreate; null when the platform refuses a tap.
    virtual std::shared_ptr<EventTap> createTap(std::uint32_t location, std::uint32_t placement,
                                                std::uint32_t options, std::uint64_t eventsOfInterest,
                                                TapCallback callback, void* userInfo) = 0;
    // CGEventTapEnable
    virtual void enableTap(EventTap& tap, bool enable) = 0;
    // CFMachPortInvalidate
    virtual void invalidateTap(EventTap& tap) = 0;
    // CFMachPortCreateRunLoopSource with the default allocator; null on failure.
    virtual std::shared_ptr<RunLoopSource> createRunLoopSource(EventTap& tap, long order) = 0;

    // CGEventGetIntegerValueField / CGEventSetIntegerValueField
    virtual std::int64_t integerField(QuartzEvent& event, std::uint32_t field) = 0;
    virtual void setIntegerField(QuartzEvent& event, std::uint32_t field, std::int64_t value) = 0;
    // CGEventGetFlags / CGEventSetFlags
    virtual std::uint64_t flags(QuartzEvent& event) = 0;
    virtual void setFlags(QuartzEvent& event, std::uint64_t flags) = 0;
    // CGEventKeyboardGetUnicodeString: copies at most `capacity` UTF-16 units
    // into `buffer` (null when capacity is 0) and returns the length the
    // platform reports.
    virtual long unicodeString(QuartzEvent& event, std::size_t capacity, char16_t* buffer) = 0;
    // CGEventKeyboardSetUnicodeString
    virtual void setUnicodeString(QuartzEvent& event, std::u16string_view units) = 0;

    // CGEventSourceCreate; null on failure.
    virtual std::shared_ptr<QuartzEventSource> createEventSource(std::int32_t stateId) = 0;
    // CGEventCreateKeyboardEvent (source may be null); null on failure.
    virtual std::shared_ptr<QuartzEvent> createKeyboardEvent(QuartzEventSource* source, std::uint16_t keyCode,
                                                       bool keyDown) = 0;
    // CGEventPost
    virtual void post(std::uint32_t tapLocation, QuartzEvent& event) = 0;
};

}  // namespace nudgewise
