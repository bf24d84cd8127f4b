// The accessibility concern over ApplicationServices. Values cross the seam
// translated kind for kind; judging them is the library's work.
#include <ApplicationServices/ApplicationServices.h>
#include <CoreFoundation/CoreFoundation.h>

#include <string>

#include "platform/mac/backends.hpp"

namespace nudgewise::mac {
namespace {

// Owns one reference that the platform handed over under the create rule.
std::shared_ptr<const void> adopt(CFTypeRef ref) {
    return std::shared_ptr<const void>(ref, [](const void* r) { CFRelease(static_cast<CFTypeRef>(r)); });
}

std::shared_ptr<const void> retain(CFTypeRef ref) { return adopt(CFRetain(ref)); }

AXUIElementRef elementRef(const AxElement& e) { return static_cast<AXUIElementRef>(const_cast<void*>(e.ref())); }

CFStringRef makeString(std::string_view s) {
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s.data()), static_cast<CFIndex>(s.size()),
                                   kCFStringEncodingUTF8, false);
}

std::u16string textOf(CFStringRef s) {
    std::u16string text(static_cast<std::size_t>(CFStringGetLength(s)), u'\0');
    CFStringGetCharacters(s, CFRangeMake(0, CFStringGetLength(s)), reinterpret_cast<UniChar*>(text.data()));
    return text;
}

AxValue valueOf(CFTypeRef v) {
    const CFTypeID type = CFGetTypeID(v);
    if (type == CFStringGetTypeID()) return {AxString{textOf(static_cast<CFStringRef>(v)), false}};
    if (type == CFAttributedStringGetTypeID())
        return {AxString{textOf(CFAttributedStringGetString(static_cast<CFAttributedStringRef>(v))), true}};
    if (type == CFBooleanGetTypeID()) return {AxNumber::boolean(CFBooleanGetValue(static_cast<CFBooleanRef>(v)))};
    if (type == CFNumberGetTypeID()) {
        long long i = 0;
        double d = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberLongLongType, &i);
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &d);
        return {AxNumber{i, d != 0}};
    }
    if (type == AXValueGetTypeID()) {
        const auto boxed = static_cast<AXValueRef>(v);
        AxBox box{static_cast<AxBoxType>(AXValueGetType(boxed)), std::nullopt, std::nullopt};
        CGRect r = CGRectZero;
        CFRange range = CFRangeMake(0, 0);
        if (box.type == AxBoxType::rect && AXValueGetValue(boxed, kAXValueTypeCGRect, &r))
            box.rect = CGRectIsNull(r) ? Rect::null() : Rect(r.origin.x, r.origin.y, r.size.width, r.size.height);
        if (box.type == AxBoxType::range && AXValueGetValue(boxed, kAXValueTypeCFRange, &range))
            box.range = TextRange{range.location, range.length};
        return {box};
    }
    if (type == AXUIElementGetTypeID()) return {AxElement(retain(v))};
    if (type == CFArrayGetTypeID()) {
        AxArray array;
        const auto a = static_cast<CFArrayRef>(v);
        for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) array.items.push_back(valueOf(CFArrayGetValueAtIndex(a, i)));
        return {std::move(array)};
    }
    return {AxOpaque{retain(v)}};
}

// A platform value for a parameter or a value to set (owned by the caller).
CFTypeRef makeRef(const AxValue& v) {
    if (const AxNumber* n = v.get<AxNumber>()) return CFRetain(n->boolValue ? kCFBooleanTrue : kCFBooleanFalse);
    if (const AxBox* b = v.get<AxBox>(); b && b->range) {
        const CFRange r = CFRangeMake(b->range->location, b->range->length);
        return AXValueCreate(kAXValueTypeCFRange, &r);
    }
    if (const AxOpaque* o = v.get<AxOpaque>()) return CFRetain(static_cast<CFTypeRef>(o->ref.get()));
    if (const AxElement* e = v.get<AxElement>()) return CFRetain(elementRef(*e));
    if (const AxArray* a = v.get<AxArray>()) {
        CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        for (const AxValue& item : a->items) {
            if (CFTypeRef r = makeRef(item)) {
                CFArrayAppendValue(array, r);
                CFRelease(r);
            }
        }
        return array;
    }
    return nullptr;
}

AxCopy copyResult(AXError error, CFTypeRef value) {
    AxCopy copy{static_cast<AxError>(error), std::nullopt};
    if (value) {
        if (error == kAXErrorSuccess) copy.value = valueOf(value);
        CFRelease(value);
    }
    return copy;
}

class MacAccessibility final : public Accessibility {
public:
    bool isProcessTrusted() override { return AXIsProcessTrusted(); }

    AxElement createSystemWide() override { return AxElement(adopt(AXUIElementCreateSystemWide())); }

    AxElement createApplication(Pid pid) override { return AxElement(adopt(AXUIElementCreateApplication(pid))); }

    AxError setMessagingTimeout(const AxElement& e, float seconds) override {
        return AXUIElementSetMessagingTimeout(elementRef(e), seconds);
    }

    AxCopy copyAttributeValue(const AxElement& e, std::string_view attribute) override {
        CFStringRef name = makeString(attribute);
        CFTypeRef value = nullptr;
        const AXError error = AXUIElementCopyAttributeValue(elementRef(e), name, &value);
        CFRelease(name);
        return copyResult(error, value);
    }

    AxCopy copyParameterizedAttributeValue(const AxElement& e, std::string_view attribute,
                                           const AxValue& parameter) override {
        CFTypeRef param = makeRef(parameter);
        if (!param) return {kAXErrorIllegalArgument, std::nullopt};
        CFStringRef name = makeString(attribute);
        CFTypeRef value = nullptr;
        const AXError error = AXUIElementCopyParameterizedAttributeValue(elementRef(e), name, param, &value);
        CFRelease(name);
        CFRelease(param);
        return copyResult(error, value);
    }

    AxCopy copyAttributeNames(const AxElement& e) override {
        CFArrayRef names = nullptr;
        return copyResult(AXUIElementCopyAttributeNames(elementRef(e), &names), names);
    }

    AxCopy copyParameterizedAttributeNames(const AxElement& e) override {
        CFArrayRef names = nullptr;
        return copyResult(AXUIElementCopyParameterizedAttributeNames(elementRef(e), &names), names);
    }

    AxError setAttributeValue(const AxElement& e, std::string_view attribute, const AxValue& value) override {
        CFTypeRef v = makeRef(value);
        if (!v) return kAXErrorIllegalArgument;
        CFStringRef name = makeString(attribute);
        const AXError error = AXUIElementSetAttributeValue(elementRef(e), name, v);
        CFRelease(name);
        CFRelease(v);
        return error;
    }

    AxCopy copyElementAtPosition(const AxElement& application, float x, float y) override {
        AXUIElementRef found = nullptr;
        return copyResult(AXUIElementCopyElementAtPosition(elementRef(application), x, y, &found), found);
    }

    std::expected<Pid, AxError> pid(const AxElement& e) override {
        pid_t pid = 0;
        const AXError error = AXUIElementGetPid(elementRef(e), &pid);
        if (error != kAXErrorSuccess) return std::unexpected(static_cast<AxError>(error));
        return pid;
    }

    std::uint64_t hash(const AxElement& e) override { return CFHash(elementRef(e)); }
};

}  // namespace

std::unique_ptr<Accessibility> makeAccessibility() { return std::make_unique<MacAccessibility>(); }

}  // namespace nudgewise::mac
