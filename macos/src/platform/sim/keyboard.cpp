// The simulated key events and event taps.
#include "platform/sim/keyboard.hpp"

#include <algorithm>

#include "platform/sim/input_backends.hpp"
#include "platform/sim/world.hpp"

namespace nudgewise::sim {

namespace {

std::int64_t fieldOf(const QuartzEvent& event, std::uint32_t field) {
    const auto found = event.fields.find(field);
    return found == event.fields.end() ? 0 : found->second;
}

}  // namespace

KeyEventRecord Keyboard::record(const QuartzEvent& event) {
    return {event.type, static_cast<std::uint16_t>(fieldOf(event, quartz::keyboardEventKeycodeField)),
            event.characters, event.flags, fieldOf(event, 87), fieldOf(event, quartz::eventSourceUserDataField)};
}

void Keyboard::press(std::uint16_t keyCode, std::u16string characters, std::uint64_t flags) {
    auto event = std::make_shared<QuartzEvent>();
    event->fields[quartz::keyboardEventKeycodeField] = keyCode;
    event->flags = flags;
    event->characters = std::move(characters);
    route(std::move(event));
}

void Keyboard::route(std::shared_ptr<QuartzEvent> event) {
    world_.mainLoop.enqueue([this, event] {
        const auto taps = taps_;  // a callback may start or stop taps
        for (const auto& tap : taps) {
            const auto source = tap->source.lock();
            const bool listening = tap->valid && tap->enabled && source && world_.mainLoop.isAttached(*source) &&
                                   ((tap->eventsOfInterest >> event->type) & 1) != 0;
            if (!listening) continue;
            if (tap->callback(nullptr, event->type, event.get(), tap->userInfo) == nullptr) {
                dropped_.push_back(record(*event));
                return;
            }
        }
        delivered_.push_back(record(*event));
    });
}

void Keyboard::disableTaps(std::uint32_t notice) {
    for (const auto& tap : taps_) {
        if (!tap->enabled) continue;
        tap->enabled = false;
        world_.mainLoop.enqueue([tap, notice] {
            QuartzEvent event;
            event.type = notice;
            if (tap->valid) tap->callback(nullptr, notice, &event, tap->userInfo);
        });
    }
}

bool Keyboard::anyTapEnabled() const {
    return std::ranges::any_of(taps_, [](const auto& tap) { return tap->enabled; });
}

void Keyboard::clearRecords() {
    delivered_.clear();
    dropped_.clear();
    posted_.clear();
}

std::shared_ptr<EventTap> SimKeyEvents::createTap(std::uint32_t location, std::uint32_t placement,
                                                  std::uint32_t options, std::uint64_t eventsOfInterest,
                                                  TapCallback callback, void* userInfo) {
    world_.log.add("CGEventTapCreate", "keyboard",
                   spaced(location, placement, options, hex(eventsOfInterest)));
    Keyboard& keyboard = world_.keyboard;
    if (keyboard.refuseTaps || !world_.trusted) return nullptr;
    auto tap = std::make_shared<Tap>(eventsOfInterest, callback, userInfo);
    keyboard.taps_.insert(keyboard.taps_.begin(), tap);
    return tap;
}

void SimKeyEvents::enableTap(EventTap& port, bool enable) {
    world_.log.add("CGEventTapEnable", "keyboard", enable ? "true" : "false");
    auto& tap = static_cast<Tap&>(port);
    if (tap.valid) tap.enabled = enable;
}

void SimKeyEvents::invalidateTap(EventTap& port) {
    world_.log.add("CFMachPortInvalidate", "keyboard");
    auto& tap = static_cast<Tap&>(port);
    tap.valid = false;
    tap.enabled = false;
    std::erase_if(world_.keyboard.taps_, [&](const auto& t) { return t.get() == &tap; });
}

std::shared_ptr<RunLoopSource> SimKeyEvents::createRunLoopSource(EventTap& port, long order) {
    auto& tap = static_cast<Tap&>(port);
    world_.log.add("CFMachPortCreateRunLoopSource", "keyboard", std::to_string(order));
    Keyboard& keyboard = world_.keyboard;
    const auto owner = std::ranges::find_if(keyboard.taps_, [&](const auto& t) { return t.get() == &tap; });
    if (keyboard.failRunLoopSources || owner == keyboard.taps_.end()) return nullptr;
    auto source = std::make_shared<RunLoopSource>(*owner);
    tap.source = source;
    return source;
}

std::int64_t SimKeyEvents::integerField(QuartzEvent& event, std::uint32_t field) {
    world_.log.add("CGEventGetIntegerValueField", "event", std::to_string(field));
    return fieldOf(event, field);
}

void SimKeyEvents::setIntegerField(QuartzEvent& event, std::uint32_t field, std::int64_t value) {
    world_.log.add("CGEventSetIntegerValueField", "event", std::to_string(field));
    event.fields[field] = value;
}

std::uint64_t SimKeyEvents::flags(QuartzEvent& event) {
    world_.log.add("CGEventGetFlags", "event");
    return event.flags;
}

void SimKeyEvents::setFlags(QuartzEvent& event, std::uint64_t flags) {
    world_.log.add("CGEventSetFlags", "event", hex(flags));
    event.flags = flags;
}

long SimKeyEvents::unicodeString(QuartzEvent& event, std::size_t capacity, char16_t* buffer) {
    world_.log.add("CGEventKeyboardGetUnicodeString", "event", std::to_string(capacity));
    if (capacity == 0) return static_cast<long>(event.characters.size());
    const std::size_t length = std::min(capacity, event.characters.size());
    std::copy_n(event.characters.begin(), length, buffer);
    return static_cast<long>(length);
}

void SimKeyEvents::setUnicodeString(QuartzEvent& event, std::u16string_view units) {
    world_.log.add("CGEventKeyboardSetUnicodeString", "event", std::to_string(units.size()));
    event.characters = units;
}

std::shared_ptr<QuartzEventSource> SimKeyEvents::createEventSource(std::int32_t stateId) {
    world_.log.add("CGEventSourceCreate", "keyboard", std::to_string(stateId));
    if (world_.keyboard.failEventSources) return nullptr;
    return std::make_shared<QuartzEventSource>(stateId);
}

std::shared_ptr<QuartzEvent> SimKeyEvents::createKeyboardEvent(QuartzEventSource* source, std::uint16_t keyCode,
                                                               bool keyDown) {
    world_.log.add("CGEventCreateKeyboardEvent", "keyboard",
                   spaced(source ? "source" : "none", keyCode, keyDown ? "down" : "up"));
    Keyboard& keyboard = world_.keyboard;
    if (keyboard.keyboardEventsLeft) {
        if (*keyboard.keyboardEventsLeft == 0) return nullptr;
        --*keyboard.keyboardEventsLeft;
    }
    auto event = std::make_shared<QuartzEvent>();
    event->type = keyDown ? quartz::keyDown : quartz::keyUp;
    event->fields[quartz::keyboardEventKeycodeField] = keyCode;
    return event;
}

void SimKeyEvents::post(std::uint32_t tapLocation, QuartzEvent& event) {
    world_.log.add("CGEventPost", "keyboard", std::to_string(tapLocation));
    world_.keyboard.posted_.push_back(Keyboard::record(event));
    // Without the accessibility permission the event goes nowhere, and the
    // poster is not told.
    if (!world_.trusted) return;
    // The window server works on its own copy; the poster may release its event.
    world_.keyboard.route(std::make_shared<QuartzEvent>(event));
}

}  // namespace nudgewise::sim
