// Attribute readers: one request each, then a test of the value's kind.
#include <algorithm>
#include <array>

#include "ax_helper.hpp"

namespace nudgewise {
namespace {

constexpr std::array<std::u16string_view, 4> knownEditableRoles = {u"AXTextField", u"AXTextArea", u"AXSearchField",
                                                                    u"AXComboBox"};
constexpr std::array<std::u16string_view, 5> knownReadOnlyRoles = {u"AXStaticText", u"AXImage", u"AXButton",
                                                                    u"AXLink", u"AXMenuItem"};

std::optional<std::u16string> stringOf(const std::optional<AxValue>& v) {
    if (!v) return std::nullopt;
    const AxString* s = v->get<AxString>();
    if (!s) return std::nullopt;
    return s->text;
}

const AxBox* boxOf(const std::optional<AxValue>& v, AxBoxType type) {
    if (!v) return nullptr;
    const AxBox* box = v->get<AxBox>();
    return box && box->type == type ? box : nullptr;
}

std::optional<Rect> rectOf(const std::optional<AxValue>& v) {
    const AxBox* box = boxOf(v, AxBoxType::rect);
    return box ? box->rect : std::nullopt;
}

AttributeNames namesOf(const AxCopy& copy) {
    if (copy.error != axError::success || !copy.value) return {};
    const AxArray* array = copy.value->get<AxArray>();
    if (!array) return {};
    std::vector<std::string> names;
    names.reserve(array->items.size());
    for (const AxValue& item : array->items) {
        const AxString* s = item.get<AxString>();
        if (!s) return {};
        names.emplace_back(s->text.begin(), s->text.end());
    }
    return AttributeNames(std::move(names));
}

}  // namespace

bool AttributeNames::contains(std::string_view name) const {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}

bool AxHelper::isKnownEditableRole(std::u16string_view role) {
    return std::find(knownEditableRoles.begin(), knownEditableRoles.end(), role) != knownEditableRoles.end();
}

bool AxHelper::isKnownReadOnlyRole(std::u16string_view role) {
    return std::find(knownReadOnlyRoles.begin(), knownReadOnlyRoles.end(), role) != knownReadOnlyRoles.end();
}

bool AxHelper::hasStrongEditabilitySignal(std::u16string_view role, std::optional<bool> explicitEditableFlag) {
    return explicitEditableFlag.value_or(false) || isKnownEditableRole(role);
}

AxElement AxHelper::systemWideElement() {
    Accessibility& ax = *platform_.accessibility;
    AxElement element = ax.createSystemWide();
    // On the system-wide element the time-out becomes the process's default.
    ax.setMessagingTimeout(element, pollMessagingTimeout);
    return element;
}

AxElement AxHelper::applicationElement(Pid pid) {
    Accessibility& ax = *platform_.accessibility;
    AxElement element = ax.createApplication(pid);
    ax.setMessagingTimeout(element, pollMessagingTimeout);
    return element;
}

AttributeNames AxHelper::attributeNames(const AxElement& on) {
    return namesOf(platform_.accessibility->copyAttributeNames(on));
}

AttributeNames AxHelper::parameterizedAttributeNames(const AxElement& on) {
    return namesOf(platform_.accessibility->copyParameterizedAttributeNames(on));
}

std::optional<AxValue> AxHelper::copyAttributeValue(std::string_view attribute, const AxElement& on) {
    AxCopy copy = platform_.accessibility->copyAttributeValue(on, attribute);
    if (copy.error != axError::success) return std::nullopt;
    return std::move(copy.value);
}

std::optional<AxValue> AxHelper::copyParameterized(std::string_view attribute, const AxValue& parameter,
                                                   const AxElement& on) {
    AxCopy copy = platform_.accessibility->copyParameterizedAttributeValue(on, attribute, parameter);
    if (copy.error != axError::success) return std::nullopt;
    return std::move(copy.value);
}

std::optional<std::u16string> AxHelper::stringValue(std::string_view attribute, const AxElement& on) {
    return stringOf(copyAttributeValue(attribute, on));
}

std::optional<bool> AxHelper::boolValue(std::string_view attribute, const AxElement& on) {
    const std::optional<AxValue> v = copyAttributeValue(attribute, on);
    const AxNumber* n = v ? v->get<AxNumber>() : nullptr;
    if (!n) return std::nullopt;
    return n->boolValue;
}

std::optional<std::int64_t> AxHelper::intValue(std::string_view attribute, const AxElement& on) {
    const std::optional<AxValue> v = copyAttributeValue(attribute, on);
    const AxNumber* n = v ? v->get<AxNumber>() : nullptr;
    if (!n) return std::nullopt;
    return n->integerValue;
}

std::optional<TextRange> AxHelper::rangeValue(std::string_view attribute, const AxElement& on) {
    const std::optional<AxValue> v = copyAttributeValue(attribute, on);
    const AxBox* box = boxOf(v, AxBoxType::range);
    return box ? box->range : std::nullopt;
}

std::optional<Rect> AxHelper::rectValue(std::string_view attribute, const AxElement& on) {
    return rectOf(copyAttributeValue(attribute, on));
}

std::optional<Rect> AxHelper::parameterizedRectValue(std::string_view attribute, TextRange range,
                                                     const AxElement& on) {
    return rectOf(copyParameterized(attribute, AxValue{AxBox::ofRange(range)}, on));
}

std::optional<std::u16string> AxHelper::parameterizedStringValue(std::string_view attribute, TextRange range,
                                                                 const AxElement& on) {
    return stringOf(copyParameterized(attribute, AxValue{AxBox::ofRange(range)}, on));
}

std::optional<Rect> AxHelper::textMarkerCaretRect(const AxElement& on) {
    const std::optional<AxValue> markers = copyAttributeValue("AXSelectedTextMarkerRange", on);
    if (!markers) return std::nullopt;
    return rectOf(copyParameterized("AXBoundsForTextMarkerRange", *markers, on));
}

}  // namespace nudgewise
