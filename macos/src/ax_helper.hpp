// The library's accessibility functions over the platform seam: attribute
// readers that turn the platform's values into plain ones, navigation between
// elements, element identity, the text window of web content, and the
// conversion of reported rectangles into AppKit coordinates. None keeps state;
// every failure gives an absent value and the caller moves on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display_geometry.hpp"
#include "marker_selection.hpp"
#include "platform/platform.hpp"

namespace nudgewise {

// The attribute names an element offers.
class AttributeNames {
public:
    AttributeNames() = default;
    explicit AttributeNames(std::vector<std::string> names) : names_(std::move(names)) {}
    bool contains(std::string_view name) const;
    const std::vector<std::string>& list() const { return names_; }

private:
    std::vector<std::string> names_;
};

class AxHelper {
public:
    explicit AxHelper(Platform& platform) : platform_(platform) {}

    // Bounds every request to an application that does not answer.
    static constexpr float pollMessagingTimeout = 0.05f;
    // Points around the field within which a converted text rectangle is
    // believed; beyond it the application may have reported pixels.
    static constexpr double anchorMargin = 80;

    static bool isKnownEditableRole(std::u16string_view role);
    static bool isKnownReadOnlyRole(std::u16string_view role);
    // An explicit editable flag, or else a known editable role; an explicit
    // false does not override the role.
    static bool hasStrongEditabilitySignal(std::u16string_view role, std::optional<bool> explicitEditableFlag);
    static bool rectHasFiniteComponents(const Rect& r) { return r.hasFiniteComponents(); }

    // Attribute readers.
    AxElement systemWideElement();
    AttributeNames attributeNames(const AxElement& on);
    AttributeNames parameterizedAttributeNames(const AxElement& on);
    std::optional<AxValue> copyAttributeValue(std::string_view attribute, const AxElement& on);
    std::optional<std::u16string> stringValue(std::string_view attribute, const AxElement& on);
    std::optional<bool> boolValue(std::string_view attribute, const AxElement& on);
    std::optional<std::int64_t> intValue(std::string_view attribute, const AxElement& on);
    std::optional<TextRange> rangeValue(std::string_view attribute, const AxElement& on);
    std::optional<Rect> rectValue(std::string_view attribute, const AxElement& on);
    std::optional<Rect> parameterizedRectValue(std::string_view attribute, TextRange range, const AxElement& on);
    std::optional<std::u16string> parameterizedStringValue(std::string_view attribute, TextRange range,
                                                           const AxElement& on);
    // The bounds of the selected text-marker range.
    std::optional<Rect> textMarkerCaretRect(const AxElement& on);

    // Navigation.
    std::optional<AxElement> focusedElement();
    std::optional<AxElement> focusedElement(Pid forApplicationPID);
    bool isOwnProcessElement(const AxElement& element);
    std::optional<RunningApplication> owningApplication(const AxElement& of);
    AxError setManualAccessibility(bool enabled, Pid forApplicationPID);
    std::optional<AxElement> element(Point atCocoaPoint);
    // The element or the nearest of up to maxClimb ancestors that looks
    // editable; the element itself when none does.
    AxElement nearestEditable(const AxElement& from, int maxClimb = 5);
    std::optional<AxElement> parentElement(const AxElement& of);
    std::vector<AxElement> childElements(const AxElement& of);
    // Process identifier and platform hash: the key of every tree walk.
    std::string elementIdentity(const AxElement& element);
    std::u16string elementIdentifier(const AxElement& element, std::u16string_view bundleIdentifier);
    std::optional<MarkerSelection> synthesizeMarkerSelection(const AxElement& on,
                                                             const AttributeNames& parameterizedAttributes);

    // Display coordinates.
    std::vector<DisplayGeometry> displayGeometries();
    Rect cocoaRect(const Rect& fromAccessibilityRect);
    Rect validatedCocoaTextRect(const Rect& fromAccessibilityRect, const std::optional<Rect>& anchorFrame);
    Rect legacyDesktopUnionFlip(const Rect& r);

    // An application element with the messaging time-out applied.
    AxElement applicationElement(Pid pid);

    Platform& platform() { return platform_; }

private:
    std::optional<AxValue> copyParameterized(std::string_view attribute, const AxValue& parameter,
                                             const AxElement& on);

    Platform& platform_;
};

}  // namespace nudgewise
