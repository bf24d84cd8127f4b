// The simulated platform the tests drive: an element tree whose attributes
// answer per element with a value, an error code or success without a value;
// applications; screens; text widths; a virtual clock; and a log of every
// platform call. It models what the platform does (value kinds, time-outs,
// the "success without a value" case), never what the library decides.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "platform/sim/keyboard.hpp"
#include "platform/sim/pasteboard.hpp"
#include "platform/sim/run_loop.hpp"
#include "platform/sim/screen_capture.hpp"

namespace nudgewise::sim {

// One platform call: the function, the element or object it went to (the
// test's label), and its argument (attribute name, range, text...).
struct Call {
    std::string function;
    std::string target;
    std::string argument;
};

class CallLog {
public:
    // When not recording, calls are only counted (benchmarks).
    bool recording = true;
    // The platform call, by function name, that runs out of memory: it
    // throws std::bad_alloc, as an allocation inside a backend would.
    std::string allocationFailsIn;

    void add(std::string_view function, std::string_view target, std::string_view argument = {});
    std::size_t total() const { return total_; }
    const std::vector<Call>& calls() const { return calls_; }
    std::size_t count(std::string_view function) const;
    std::size_t count(std::string_view function, std::string_view argument) const;
    std::size_t countOn(std::string_view target) const;
    void clear();

private:
    std::vector<Call> calls_;
    std::size_t total_ = 0;
};

// The platform's answer to one request.
struct Answer {
    AxError error = axError::success;
    std::optional<AxValue> value;
};

Answer value(AxValue v);
Answer string(std::u16string text);
Answer attributedString(std::u16string text);
Answer boolean(bool b);
Answer integer(std::int64_t i);
Answer rangeBox(TextRange r);
Answer rectBox(Rect r);
Answer error(AxError code);
Answer successWithoutValue();

class World;

class Node {
public:
    Node(World& world, std::string label, Pid pid, std::uint64_t hash);
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // A new child at the end of the children, in the same process.
    Node& child(std::string label);
    Node& set(std::string attribute, Answer answer);
    Node& role(std::u16string role) { return set("AXRole", string(std::move(role))); }
    Node& title(std::u16string title) { return set("AXTitle", string(std::move(title))); }
    // The element's frame in global display coordinates.
    Node& frame(Rect r) { return set("AXFrame", rectBox(r)); }
    Node& parameterized(std::string attribute, std::function<Answer(const AxValue&)> answer);
    // The answer set for a parameterised attribute, for a test to wrap.
    std::function<Answer(const AxValue&)> parameterizedAnswer(std::string_view attribute) const;
    // Overrides the list of attribute names (otherwise the attributes set,
    // "AXChildren", and "AXParent" below a parent).
    Node& attributeNames(Answer answer);
    Node& parameterizedAttributeNames(Answer answer);
    // The answer to setting an attribute (unsupported unless given).
    Node& accepts(std::string attribute, AxError code);
    // Native text: "AXValue", "AXNumberOfCharacters", "AXSelectedTextRange"
    // and "AXStringForRange" over the text.
    Node& text(std::u16string text, TextRange selection);
    // Web text: the text-marker attributes over the text.
    Node& markerText(std::u16string text, TextRange selection);
    // Every request times out after the messaging time-out in effect.
    Node& unresponsive();
    // The process behind the element has quit.
    Node& invalid();

    const std::string& label() const { return label_; }
    Pid pid() const { return pid_; }
    std::uint64_t hash() const { return hash_; }
    Node* parent() const { return parent_; }
    const std::vector<Node*>& children() const { return children_; }
    const std::u16string& textContent() const { return text_; }
    bool isUnresponsive() const { return unresponsive_; }
    bool isInvalid() const { return invalid_; }
    // The element as the platform hands it out.
    AxElement element() const;

private:
    friend class World;
    friend class SimAccessibility;

    World& world_;
    std::string label_;
    Pid pid_;
    std::uint64_t hash_;
    Node* parent_ = nullptr;
    std::vector<Node*> children_;
    std::map<std::string, Answer, std::less<>> attributes_;
    std::map<std::string, std::function<Answer(const AxValue&)>, std::less<>> parameterized_;
    std::map<std::string, AxError, std::less<>> settable_;
    std::optional<Answer> attributeNames_;
    std::optional<Answer> parameterizedAttributeNames_;
    std::u16string text_;
    bool unresponsive_ = false;
    bool invalid_ = false;
};

struct Application {
    RunningApplication info;
    Node* element = nullptr;  // the application element
};

class World {
public:
    World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // The world behind processPlatform(), the C interface's platform, in the
    // programs that link the simulation.
    static World& process();

    // Backends over this world; the world must outlive them.
    Platform platform();

    CallLog log;
    // Virtual monotonic time in seconds; a timed-out request advances it.
    double now = 0;
    Pid ownPid = 1000;
    // The accessibility permission. A process without it, as on the
    // platform, gets apiDisabled from every accessibility request, no event
    // tap, and its posted events are dropped without a word.
    bool trusted = true;

    Application& addApplication(Pid pid, std::optional<std::u16string> bundleIdentifier,
                                std::optional<std::u16string> localizedName);
    Application* application(Pid pid);
    // A node of a process that has no application entry.
    Node& addNode(std::string label, Pid pid);

    std::optional<Pid> frontmost;
    // The system-wide element: "AXFocusedUIElement" and the hit test.
    Node& systemWide() { return *systemWide_; }
    // Sets the system-wide focus and that of the node's application.
    void focus(Node* node);
    Node* focused() const { return focused_; }
    // The element at a point in the accessibility API's top-left
    // coordinates; none answers no value.
    std::function<Node*(float x, float y)> hitTest;

    std::vector<Screen> screens;
    std::map<std::uint32_t, Rect> displayBounds;
    Point mouseLocation;
    // Width of a text in the system font; by default 7 points per UTF-16
    // unit at 15 points, scaled with the size.
    std::function<double(std::u16string_view text, double pointSize)> textWidth;

    // The messaging time-out of a request made through `element`.
    double timeoutFor(float ownTimeout) const;
    float defaultTimeout = 6.0f;  // the platform's own default
    float globalTimeout = 0;      // set through the system-wide element

    // The main thread's run loop and queue, pumped by the test on the clock
    // `now`; the key events of the session; the general pasteboard; what a
    // screen capture gives (none: no image), and what it gives a process
    // without the screen-recording permission: the desktop picture alone.
    RunLoop mainLoop{*this};
    Keyboard keyboard{*this};
    GeneralPasteboard pasteboard;
    std::optional<CapturedImage> screenImage;
    bool screenRecordingAllowed = true;
    std::optional<CapturedImage> desktopPicture;

private:
    friend class Node;
    std::uint64_t nextHash_ = 0x5000;
    std::deque<std::unique_ptr<Node>> nodes_;
    std::map<Pid, Application> applications_;
    Node* systemWide_;
    Node* focused_ = nullptr;
};

}  // namespace nudgewise::sim
