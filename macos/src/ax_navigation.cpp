// Finding elements and moving between them.
#include <string>

#include "ax_helper.hpp"

namespace nudgewise {
namespace {

std::optional<AxElement> elementOf(const std::optional<AxValue>& v) {
    if (!v) return std::nullopt;
    const AxElement* e = v->get<AxElement>();
    if (!e) return std::nullopt;
    return *e;
}

std::optional<AxElement> elementOf(const AxCopy& copy) {
    if (copy.error != axError::success) return std::nullopt;
    return elementOf(copy.value);
}

}  // namespace

std::optional<AxElement> AxHelper::focusedElement() {
    return elementOf(copyAttributeValue("AXFocusedUIElement", systemWideElement()));
}

std::optional<AxElement> AxHelper::focusedElement(Pid pid) {
    if (pid <= 0) return std::nullopt;
    return elementOf(copyAttributeValue("AXFocusedUIElement", applicationElement(pid)));
}

bool AxHelper::isOwnProcessElement(const AxElement& element) {
    const std::expected<Pid, AxError> pid = platform_.accessibility->pid(element);
    return pid && *pid == platform_.workspace->currentProcess();
}

std::optional<RunningApplication> AxHelper::owningApplication(const AxElement& of) {
    const std::expected<Pid, AxError> pid = platform_.accessibility->pid(of);
    if (!pid || *pid <= 0) return std::nullopt;
    return platform_.workspace->runningApplication(*pid);
}

AxError AxHelper::setManualAccessibility(bool enabled, Pid pid) {
    if (pid < 1) return axError::failure;
    return platform_.accessibility->setAttributeValue(applicationElement(pid), "AXManualAccessibility",
                                                      AxValue{AxNumber::boolean(enabled)});
}

std::optional<AxElement> AxHelper::element(Point p) {
    const std::vector<Screen> screens = platform_.screens->screens();
    if (screens.empty()) return std::nullopt;
    const double h = screens.front().frame.height;
    return elementOf(platform_.accessibility->copyElementAtPosition(systemWideElement(), static_cast<float>(p.x),
                                                                    static_cast<float>(h - p.y)));
}

AxElement AxHelper::nearestEditable(const AxElement& from, int maxClimb) {
    AxElement e = from;
    for (int examined = 0; examined <= maxClimb; ++examined) {
        const std::u16string role = stringValue("AXRole", e).value_or(u"");
        const AttributeNames names = attributeNames(e);
        const std::optional<bool> explicitFlag =
            names.contains("AXEditable") ? boolValue("AXEditable", e) : std::nullopt;
        if (isKnownEditableRole(role) || hasStrongEditabilitySignal(role, explicitFlag) ||
            names.contains("AXSelectedTextMarkerRange"))
            return e;
        if (examined == maxClimb) break;
        std::optional<AxElement> parent = parentElement(e);
        if (!parent) break;
        e = std::move(*parent);
    }
    return from;
}

std::optional<AxElement> AxHelper::parentElement(const AxElement& of) {
    return elementOf(copyAttributeValue("AXParent", of));
}

std::vector<AxElement> AxHelper::childElements(const AxElement& of) {
    std::vector<AxElement> children;
    const std::optional<AxValue> v = copyAttributeValue("AXChildren", of);
    const AxArray* array = v ? v->get<AxArray>() : nullptr;
    if (!array) return children;
    children.reserve(array->items.size());
    for (const AxValue& item : array->items)
        if (const AxElement* e = item.get<AxElement>()) children.push_back(*e);
    return children;
}

std::string AxHelper::elementIdentity(const AxElement& element) {
    Accessibility& ax = *platform_.accessibility;
    const Pid pid = ax.pid(element).value_or(0);
    return std::to_string(pid) + "-" + std::to_string(ax.hash(element));
}

std::u16string AxHelper::elementIdentifier(const AxElement& element, std::u16string_view bundleIdentifier) {
    std::u16string id(bundleIdentifier);
    id += u'-';
    const std::string identity = elementIdentity(element);
    id.append(identity.begin(), identity.end());
    return id;
}

std::optional<MarkerSelection> AxHelper::synthesizeMarkerSelection(const AxElement& on,
                                                                   const AttributeNames& parameterized) {
    for (const char* name : {"AXStartTextMarkerForTextMarkerRange", "AXEndTextMarkerForTextMarkerRange",
                             "AXTextMarkerRangeForUnorderedTextMarkers", "AXStringForTextMarkerRange"})
        if (!parameterized.contains(name)) return std::nullopt;

    const std::optional<AxValue> selectedRange = copyAttributeValue("AXSelectedTextMarkerRange", on);
    if (!selectedRange) return std::nullopt;
    const std::optional<AxValue> documentStart = copyAttributeValue("AXStartTextMarker", on);
    if (!documentStart) return std::nullopt;
    const std::optional<AxValue> documentEnd = copyAttributeValue("AXEndTextMarker", on);
    if (!documentEnd) return std::nullopt;
    const std::optional<AxValue> selectionStart =
        copyParameterized("AXStartTextMarkerForTextMarkerRange", *selectedRange, on);
    if (!selectionStart) return std::nullopt;
    const std::optional<AxValue> selectionEnd =
        copyParameterized("AXEndTextMarkerForTextMarkerRange", *selectedRange, on);
    if (!selectionEnd) return std::nullopt;

    const auto markerRange = [&](const AxValue& from, const AxValue& to) {
        return copyParameterized("AXTextMarkerRangeForUnorderedTextMarkers", AxValue{AxArray{{from, to}}}, on);
    };
    const auto stringForMarkerRange = [&](const AxValue& range) -> std::optional<std::u16string> {
        const std::optional<AxValue> v = copyParameterized("AXStringForTextMarkerRange", range, on);
        // Only a plain string counts here, not an attributed one.
        const AxString* s = v ? v->get<AxString>() : nullptr;
        if (!s || s->attributed) return std::nullopt;
        return s->text;
    };

    // The whole text from the document start to the caret comes in one
    // request and is cut afterwards.
    const std::optional<AxValue> beforeRange = markerRange(*documentStart, *selectionStart);
    if (!beforeRange) return std::nullopt;
    const std::optional<std::u16string> before = stringForMarkerRange(*beforeRange);
    if (!before) return std::nullopt;
    const std::u16string selected = stringForMarkerRange(*selectedRange).value_or(u"");
    std::u16string after;
    if (const std::optional<AxValue> afterRange = markerRange(*selectionEnd, *documentEnd))
        after = stringForMarkerRange(*afterRange).value_or(u"");
    return MarkerSelectionSynthesizer::make(*before, selected, after, MarkerSelectionSynthesizer::defaultWindow);
}

}  // namespace nudgewise
