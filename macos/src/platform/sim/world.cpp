#include "platform/sim/world.hpp"

#include <algorithm>
#include <new>

#include "platform/sim/backends.hpp"
#include "platform/sim/input_backends.hpp"

namespace nudgewise::sim {

void CallLog::add(std::string_view function, std::string_view target, std::string_view argument) {
    if (!allocationFailsIn.empty() && function == allocationFailsIn) throw std::bad_alloc();
    ++total_;
    if (recording) calls_.push_back({std::string(function), std::string(target), std::string(argument)});
}

std::size_t CallLog::count(std::string_view function) const {
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.function == function; }));
}

std::size_t CallLog::count(std::string_view function, std::string_view argument) const {
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) {
        return c.function == function && c.argument == argument;
    }));
}

std::size_t CallLog::countOn(std::string_view target) const {
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.target == target; }));
}

void CallLog::clear() {
    calls_.clear();
    total_ = 0;
}

Answer value(AxValue v) { return {axError::success, std::move(v)}; }
Answer string(std::u16string text) { return value({AxString{std::move(text), false}}); }
Answer attributedString(std::u16string text) { return value({AxString{std::move(text), true}}); }
Answer boolean(bool b) { return value({AxNumber::boolean(b)}); }
Answer integer(std::int64_t i) { return value({AxNumber::integer(i)}); }
Answer rangeBox(TextRange r) { return value({AxBox::ofRange(r)}); }
Answer rectBox(Rect r) { return value({AxBox::ofRect(r)}); }
Answer error(AxError code) { return {code, std::nullopt}; }
Answer successWithoutValue() { return {axError::success, std::nullopt}; }

Node::Node(World& world, std::string label, Pid pid, std::uint64_t hash)
    : world_(world), label_(std::move(label)), pid_(pid), hash_(hash) {}

Node& Node::child(std::string label) {
    Node& c = world_.addNode(std::move(label), pid_);
    c.parent_ = this;
    children_.push_back(&c);
    return c;
}

Node& Node::set(std::string attribute, Answer answer) {
    attributes_.insert_or_assign(std::move(attribute), std::move(answer));
    return *this;
}

Node& Node::parameterized(std::string attribute, std::function<Answer(const AxValue&)> answer) {
    parameterized_.insert_or_assign(std::move(attribute), std::move(answer));
    return *this;
}

std::function<Answer(const AxValue&)> Node::parameterizedAnswer(std::string_view attribute) const {
    const auto it = parameterized_.find(attribute);
    return it == parameterized_.end() ? nullptr : it->second;
}

Node& Node::attributeNames(Answer answer) {
    attributeNames_ = std::move(answer);
    return *this;
}

Node& Node::parameterizedAttributeNames(Answer answer) {
    parameterizedAttributeNames_ = std::move(answer);
    return *this;
}

Node& Node::accepts(std::string attribute, AxError code) {
    settable_.insert_or_assign(std::move(attribute), code);
    return *this;
}

Node& Node::unresponsive() {
    unresponsive_ = true;
    return *this;
}

Node& Node::invalid() {
    invalid_ = true;
    return *this;
}

World::World() : systemWide_(&addNode("system-wide", 0)) {
    textWidth = [](std::u16string_view text, double pointSize) {
        return 7.0 * pointSize / 15.0 * static_cast<double>(text.size());
    };
}

World& World::process() {
    // Never destroyed, like the platform over it.
    static World* const world = new World;
    return *world;
}

Platform World::platform() {
    return {
        std::make_unique<SimAccessibility>(*this),
        std::make_unique<SimWorkspace>(*this),
        std::make_unique<SimScreens>(*this),
        std::make_unique<SimTextMeasurement>(*this),
        std::make_unique<SimKeyEvents>(*this),
        std::make_unique<SimMainLoop>(*this),
        std::make_unique<SimClock>(*this),
        std::make_unique<SimPasteboard>(*this),
        std::make_unique<SimScreenCapture>(*this),
    };
}

Application& World::addApplication(Pid pid, std::optional<std::u16string> bundleIdentifier,
                                   std::optional<std::u16string> localizedName) {
    const std::u16string name = bundleIdentifier.value_or(u"application");
    Node& element = addNode(std::string(name.begin(), name.end()), pid);
    element.role(u"AXApplication");
    Application& app = applications_[pid];
    app = {{pid, std::move(bundleIdentifier), std::move(localizedName)}, &element};
    return app;
}

Application* World::application(Pid pid) {
    const auto it = applications_.find(pid);
    return it == applications_.end() ? nullptr : &it->second;
}

Node& World::addNode(std::string label, Pid pid) {
    nodes_.push_back(std::make_unique<Node>(*this, std::move(label), pid, nextHash_++));
    return *nodes_.back();
}

void World::focus(Node* node) { focused_ = node; }

double World::timeoutFor(float ownTimeout) const {
    if (ownTimeout > 0) return ownTimeout;
    if (globalTimeout > 0) return globalTimeout;
    return defaultTimeout;
}

}  // namespace nudgewise::sim
