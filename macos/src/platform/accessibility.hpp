// The accessibility concern of the platform seam: elements of other
// applications, their attributes and parameterised attributes, with the
// platform's error codes and value kinds. Each method is one platform call;
// every judgement of a value (its kind, whether it is usable) is made above.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/geometry.hpp"

namespace nudgewise {

using Pid = std::int32_t;

// The platform's accessibility error codes.
using AxError = std::int32_t;
namespace axError {
inline constexpr AxError success = 0;
inline constexpr AxError failure = -25200;
inline constexpr AxError illegalArgument = -25201;
inline constexpr AxError invalidElement = -25202;
inline constexpr AxError cannotComplete = -25204;
inline constexpr AxError attributeUnsupported = -25205;
inline constexpr AxError notImplemented = -25208;
inline constexpr AxError apiDisabled = -25211;
inline constexpr AxError noValue = -25212;
inline constexpr AxError parameterizedAttributeUnsupported = -25213;
}  // namespace axError

// A reference to an accessibility element; copies share the platform's
// reference, which is released with the last copy.
class AxElement {
public:
    AxElement() = default;
    explicit AxElement(std::shared_ptr<const void> ref) : ref_(std::move(ref)) {}
    const void* ref() const { return ref_.get(); }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    std::shared_ptr<const void> ref_;
};

// A plain or attributed string.
struct AxString {
    std::u16string text;
    bool attributed = false;
};

// A number (the platform's booleans are numbers too), as its integer and its
// boolean reading.
struct AxNumber {
    std::int64_t integerValue = 0;
    bool boolValue = false;
    static AxNumber boolean(bool b) { return {b ? 1 : 0, b}; }
    static AxNumber integer(std::int64_t i) { return {i, i != 0}; }
};

// The kinds of the platform's boxed values.
enum class AxBoxType : std::int32_t { illegal = 0, point = 1, size = 2, rect = 3, range = 4, error = 5 };

// A boxed value: its kind and the content taken out of it for that kind
// (absent when taking it out failed).
struct AxBox {
    AxBoxType type = AxBoxType::illegal;
    std::optional<Rect> rect;
    std::optional<TextRange> range;
    static AxBox ofRange(TextRange r) { return {AxBoxType::range, std::nullopt, r}; }
    static AxBox ofRect(Rect r) { return {AxBoxType::rect, r, std::nullopt}; }
};

// A value the library only hands back to the element it came from (text
// markers, marker ranges) or that it never inspects.
struct AxOpaque {
    std::shared_ptr<const void> ref;
};

struct AxValue;
struct AxArray {
    std::vector<AxValue> items;
};

// Any value an attribute can hold.
struct AxValue {
    std::variant<AxString, AxNumber, AxBox, AxElement, AxArray, AxOpaque> content;

    template <typename T>
    const T* get() const {
        return std::get_if<T>(&content);
    }
};

// What a copy call gives: its code and, on success, possibly a value.
struct AxCopy {
    AxError error = axError::success;
    std::optional<AxValue> value;
};

class Accessibility {
public:
    virtual ~Accessibility() = default;

    virtual bool isProcessTrusted() = 0;
    virtual AxElement createSystemWide() = 0;
    virtual AxElement createApplication(Pid pid) = 0;
    virtual AxError setMessagingTimeout(const AxElement& element, float seconds) = 0;
    virtual AxCopy copyAttributeValue(const AxElement& element, std::string_view attribute) = 0;
    virtual AxCopy copyParameterizedAttributeValue(const AxElement& element, std::string_view attribute,
                                                   const AxValue& parameter) = 0;
    // Arrays of attribute names.
    virtual AxCopy copyAttributeNames(const AxElement& element) = 0;
    virtual AxCopy copyParameterizedAttributeNames(const AxElement& element) = 0;
    virtual AxError setAttributeValue(const AxElement& element, std::string_view attribute, const AxValue& value) = 0;
    // `position` in the accessibility API's top-left coordinates.
    virtual AxCopy copyElementAtPosition(const AxElement& application, float x, float y) = 0;
    virtual std::expected<Pid, AxError> pid(const AxElement& element) = 0;
    virtual std::uint64_t hash(const AxElement& element) = 0;
};

}  // namespace nudgewise
