// The simulated accessibility API over the World's element tree.
#include <algorithm>
#include <string>

#include "completion/utf.hpp"
#include "platform/sim/backends.hpp"

namespace nudgewise::sim {
namespace {

// What an element handle points at: a node (none for an application whose
// process does not exist) and the messaging time-out set on this reference.
struct ElementRef {
    const Node* node;
    mutable float timeout = 0;
};

// A text marker or marker range of one node's text.
struct MarkerRef {
    const Node* node;
    std::int64_t start;
    std::int64_t end;
    bool isRange;
};

const ElementRef* refOf(const AxElement& element) { return static_cast<const ElementRef*>(element.ref()); }

std::string_view labelOf(const ElementRef* ref) { return ref->node ? std::string_view(ref->node->label()) : ""; }

AxElement handle(const Node* node) { return AxElement(std::make_shared<const ElementRef>(ElementRef{node})); }

AxValue marker(const Node* node, std::int64_t start, std::int64_t end, bool isRange) {
    return {AxOpaque{std::make_shared<const MarkerRef>(MarkerRef{node, start, end, isRange})}};
}

// The marker or marker range a parameter holds, when it is one of this node's.
const MarkerRef* markerOf(const AxValue& v, const Node* node, bool isRange) {
    const AxOpaque* opaque = v.get<AxOpaque>();
    if (!opaque) return nullptr;
    const auto* m = static_cast<const MarkerRef*>(opaque->ref.get());
    return m && m->node == node && m->isRange == isRange ? m : nullptr;
}

std::string describe(const AxValue& v) {
    if (const AxBox* box = v.get<AxBox>(); box && box->range)
        return std::to_string(box->range->location) + "," + std::to_string(box->range->length);
    return "";
}

AxValue names(std::vector<std::string> list) {
    AxArray array;
    for (const std::string& n : list) array.items.push_back({AxString{std::u16string(n.begin(), n.end())}});
    return {std::move(array)};
}

}  // namespace

AxElement Node::element() const { return handle(this); }

Node& Node::text(std::u16string text, TextRange selection) {
    text_ = std::move(text);
    set("AXValue", string(text_));
    set("AXNumberOfCharacters", integer(static_cast<std::int64_t>(text_.size())));
    set("AXSelectedTextRange", rangeBox(selection));
    return parameterized("AXStringForRange", [this](const AxValue& p) -> Answer {
        const AxBox* box = p.get<AxBox>();
        if (!box || box->type != AxBoxType::range || !box->range) return error(axError::illegalArgument);
        const TextRange r = *box->range;
        const auto n = static_cast<std::int64_t>(text_.size());
        if (r.location < 0 || r.length < 0 || r.location > n || r.length > n - r.location)
            return error(axError::illegalArgument);
        return string(text_.substr(static_cast<std::size_t>(r.location), static_cast<std::size_t>(r.length)));
    });
}

Node& Node::markerText(std::u16string text, TextRange selection) {
    text_ = std::move(text);
    const auto n = static_cast<std::int64_t>(text_.size());
    set("AXSelectedTextMarkerRange", value(marker(this, selection.location, selection.location + selection.length, true)));
    set("AXStartTextMarker", value(marker(this, 0, 0, false)));
    set("AXEndTextMarker", value(marker(this, n, n, false)));
    parameterized("AXStartTextMarkerForTextMarkerRange", [this](const AxValue& p) -> Answer {
        const MarkerRef* m = markerOf(p, this, true);
        return m ? value(marker(this, m->start, m->start, false)) : error(axError::illegalArgument);
    });
    parameterized("AXEndTextMarkerForTextMarkerRange", [this](const AxValue& p) -> Answer {
        const MarkerRef* m = markerOf(p, this, true);
        return m ? value(marker(this, m->end, m->end, false)) : error(axError::illegalArgument);
    });
    parameterized("AXTextMarkerRangeForUnorderedTextMarkers", [this](const AxValue& p) -> Answer {
        const AxArray* array = p.get<AxArray>();
        if (!array || array->items.size() != 2) return error(axError::illegalArgument);
        const MarkerRef* a = markerOf(array->items[0], this, false);
        const MarkerRef* b = markerOf(array->items[1], this, false);
        if (!a || !b) return error(axError::illegalArgument);
        return value(marker(this, std::min(a->start, b->start), std::max(a->start, b->start), true));
    });
    return parameterized("AXStringForTextMarkerRange", [this](const AxValue& p) -> Answer {
        const MarkerRef* m = markerOf(p, this, true);
        if (!m) return error(axError::illegalArgument);
        const auto n = static_cast<std::int64_t>(text_.size());
        const std::int64_t start = std::clamp<std::int64_t>(m->start, 0, n);
        const std::int64_t end = std::clamp<std::int64_t>(m->end, start, n);
        return string(text_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    });
}

bool SimAccessibility::isProcessTrusted() {
    world_.log.add("isProcessTrusted", "process", "");
    return world_.trusted;
}

AxElement SimAccessibility::createSystemWide() {
    world_.log.add("createSystemWide", "system-wide", "");
    return handle(&world_.systemWide());
}

AxElement SimAccessibility::createApplication(Pid pid) {
    world_.log.add("createApplication", "application", std::to_string(pid));
    const Application* app = world_.application(pid);
    return handle(app ? app->element : nullptr);
}

AxError SimAccessibility::setMessagingTimeout(const AxElement& element, float seconds) {
    const ElementRef* ref = refOf(element);
    world_.log.add("setMessagingTimeout", labelOf(ref), std::to_string(seconds));
    if (!world_.trusted) return axError::apiDisabled;
    if (seconds < 0) return axError::illegalArgument;
    // On the system-wide element the time-out becomes the process's default.
    if (ref->node == &world_.systemWide()) world_.globalTimeout = seconds;
    ref->timeout = seconds;
    return axError::success;
}

namespace {

// The common gate of every request: a process without the permission, a
// missing process, a quit process and a process that does not answer within
// the time-out.
std::optional<AxError> unreachable(World& world, const ElementRef* ref) {
    if (!world.trusted) return axError::apiDisabled;
    if (!ref->node) return axError::cannotComplete;
    if (ref->node->isUnresponsive()) {
        world.now += world.timeoutFor(ref->timeout);
        return axError::cannotComplete;
    }
    if (ref->node->isInvalid()) return axError::invalidElement;
    return std::nullopt;
}

AxCopy copyOf(const Answer& a) { return {a.error, a.error == axError::success ? a.value : std::nullopt}; }

}  // namespace

AxCopy SimAccessibility::copyAttributeValue(const AxElement& element, std::string_view attribute) {
    const ElementRef* ref = refOf(element);
    world_.log.add("copyAttributeValue", labelOf(ref), attribute);
    if (auto code = unreachable(world_, ref)) return {*code, std::nullopt};
    const Node& node = *ref->node;
    if (const auto it = node.attributes_.find(attribute); it != node.attributes_.end()) return copyOf(it->second);
    if (attribute == "AXChildren") {
        AxArray array;
        for (const Node* c : node.children_) array.items.push_back({c->element()});
        return {axError::success, AxValue{std::move(array)}};
    }
    if (attribute == "AXParent") {
        if (!node.parent_) return {axError::noValue, std::nullopt};
        return {axError::success, AxValue{node.parent_->element()}};
    }
    if (attribute == "AXFocusedUIElement") {
        const Node* focused = world_.focused();
        const bool systemWide = &node == &world_.systemWide();
        const Application* app = world_.application(node.pid_);
        const bool appElement = app && app->element == &node;
        if (focused && (systemWide || (appElement && focused->pid_ == node.pid_)))
            return {axError::success, AxValue{focused->element()}};
        if (systemWide || appElement) return {axError::noValue, std::nullopt};
    }
    return {axError::attributeUnsupported, std::nullopt};
}

AxCopy SimAccessibility::copyParameterizedAttributeValue(const AxElement& element, std::string_view attribute,
                                                         const AxValue& parameter) {
    const ElementRef* ref = refOf(element);
    world_.log.add("copyParameterizedAttributeValue", labelOf(ref),
                   world_.log.recording ? std::string(attribute) + "(" + describe(parameter) + ")" : attribute);
    if (auto code = unreachable(world_, ref)) return {*code, std::nullopt};
    const auto it = ref->node->parameterized_.find(attribute);
    if (it == ref->node->parameterized_.end()) return {axError::parameterizedAttributeUnsupported, std::nullopt};
    return copyOf(it->second(parameter));
}

AxCopy SimAccessibility::copyAttributeNames(const AxElement& element) {
    const ElementRef* ref = refOf(element);
    world_.log.add("copyAttributeNames", labelOf(ref), "");
    if (auto code = unreachable(world_, ref)) return {*code, std::nullopt};
    const Node& node = *ref->node;
    if (node.attributeNames_) return copyOf(*node.attributeNames_);
    std::vector<std::string> list;
    for (const auto& [name, answer] : node.attributes_) list.push_back(name);
    if (!node.attributes_.contains("AXChildren")) list.push_back("AXChildren");
    if (node.parent_ && !node.attributes_.contains("AXParent")) list.push_back("AXParent");
    return {axError::success, names(std::move(list))};
}

AxCopy SimAccessibility::copyParameterizedAttributeNames(const AxElement& element) {
    const ElementRef* ref = refOf(element);
    world_.log.add("copyParameterizedAttributeNames", labelOf(ref), "");
    if (auto code = unreachable(world_, ref)) return {*code, std::nullopt};
    const Node& node = *ref->node;
    if (node.parameterizedAttributeNames_) return copyOf(*node.parameterizedAttributeNames_);
    std::vector<std::string> list;
    for (const auto& [name, answer] : node.parameterized_) list.push_back(name);
    return {axError::success, names(std::move(list))};
}

AxError SimAccessibility::setAttributeValue(const AxElement& element, std::string_view attribute,
                                            const AxValue& value) {
    const ElementRef* ref = refOf(element);
    const AxNumber* number = value.get<AxNumber>();
    world_.log.add("setAttributeValue", labelOf(ref),
                   std::string(attribute) + "=" + (number ? (number->boolValue ? "true" : "false") : "?"));
    if (auto code = unreachable(world_, ref)) return *code;
    const auto it = ref->node->settable_.find(attribute);
    return it == ref->node->settable_.end() ? axError::attributeUnsupported : it->second;
}

AxCopy SimAccessibility::copyElementAtPosition(const AxElement& application, float x, float y) {
    const ElementRef* ref = refOf(application);
    world_.log.add("copyElementAtPosition", labelOf(ref), std::to_string(x) + "," + std::to_string(y));
    if (auto code = unreachable(world_, ref)) return {*code, std::nullopt};
    const Node* hit = world_.hitTest ? world_.hitTest(x, y) : nullptr;
    if (!hit) return {axError::noValue, std::nullopt};
    return {axError::success, AxValue{hit->element()}};
}

std::expected<Pid, AxError> SimAccessibility::pid(const AxElement& element) {
    const ElementRef* ref = refOf(element);
    world_.log.add("pid", labelOf(ref), "");
    // This call reads the reference itself; whether the platform refuses it
    // too without the permission is not known. It is refused here, as every
    // other accessibility call is.
    if (!world_.trusted) return std::unexpected(axError::apiDisabled);
    if (!ref->node || ref->node->isInvalid()) return std::unexpected(axError::invalidElement);
    return ref->node->pid_;
}

std::uint64_t SimAccessibility::hash(const AxElement& element) {
    const ElementRef* ref = refOf(element);
    world_.log.add("hash", labelOf(ref), "");
    return ref->node ? ref->node->hash_ : 0;
}

}  // namespace nudgewise::sim
