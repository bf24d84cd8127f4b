// The accessibility concern over ApplicationServices. Values cross the seam
// translated kind for kind; judging them is the library's work.
#include <ApplicationServices/ApplicationServices.h>
#include <CoreFoundation/CoreFoundation.h>

#include <string>

#include "platform/mac/backends.hpp"

namespace nudgewise::mac {
namespace {

// Owns one reference that the platform handed over under the create rule;
// none when the platform handed over none.
std::shared_ptr<const void> adopt(CFTypeRef ref) {
    if (!ref) return nullptr;
    return std::shared_ptr<const void>(ref, [](const void* r) { CFRelease(static_cast<CFTypeRef>(r)); });
}

std::shared_ptr<const void> retain(CFTypeRef ref) { return ref ? adopt(CFRetain(ref)) : nullptr; }

// Releases a reference held under the create rule when the scope ends, also
// when translating it throws.
class Released {
public:
    explicit Released(CFTypeRef ref) : ref_(ref) {}
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    ~Released() {
        if (ref_) CFRelease(ref_);
    }
    CFTypeRef get() const { return ref_; }

private:
    CFTypeRef ref_;
};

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
        if (!array) return nullptr;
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

// The call's code and, on success, its value; the value is released either
// way. The call must have run before: its out-parameter is read here.
AxCopy copyResult(AXError error, CFTypeRef value) {
    const Released owned(value);
    AxCopy copy{static_cast<AxError>(error), std::nullopt};
    if (value && error == kAXErrorSuccess) copy.value = valueOf(value);
    return copy;
}

// What the platform would answer for an element reference it never made.
AxCopy noElement() { return {kAXErrorIllegalArgument, std::nullopt}; }

class MacAccessibility final : public Accessibility {
public:
    bool isProcessTrusted() override { return AXIsProcessTrusted(); }

    AxElement createSystemWide() override { return AxElement(adopt(AXUIElementCreateSystemWide())); }

    AxElement createApplication(Pid pid) override { return AxElement(adopt(AXUIElementCreateApplication(pid))); }

    AxError setMessagingTimeout(const AxElement& e, float seconds) override {
        if (!e) return kAXErrorIllegalArgument;
        return AXUIElementSetMessagingTimeout(elementRef(e), seconds);
    }

    AxCopy copyAttributeValue(const AxElement& e, std::string_view attribute) override {
        const Released name(makeString(attribute));
        if (!e || !name.get()) return noElement();
        CFTypeRef value = nullptr;
        const AXError error =
            AXUIElementCopyAttributeValue(elementRef(e), static_cast<CFStringRef>(name.get()), &value);
        return copyResult(error, value);
    }

    AxCopy copyParameterizedAttributeValue(const AxElement& e, std::string_view attribute,
                                           const AxValue& parameter) override {
        const Released param(makeRef(parameter));
        const Released name(makeString(attribute));
        if (!e || !param.get() || !name.get()) return noElement();
        CFTypeRef value = nullptr;
        const AXError error = AXUIElementCopyParameterizedAttributeValue(
            elementRef(e), static_cast<CFStringRef>(name.get()), param.get(), &value);
        return copyResult(error, value);
    }

    AxCopy copyAttributeNames(const AxElement& e) override {
        if (!e) return noElement();
        CFArrayRef names = nullptr;
        const AXError error = AXUIElementCopyAttributeNames(elementRef(e), &names);
        return copyResult(error, names);
    }

    AxCopy copyParameterizedAttributeNames(const AxElement& e) override {
        if (!e) return noElement();
        CFArrayRef names = nullptr;
        const AXError error = AXUIElementCopyParameterizedAttributeNames(elementRef(e), &names);
        return copyResult(error, names);
    }

    AxError setAttributeValue(const AxElement& e, std::string_view attribute, const AxValue& value) override {
        const Released v(makeRef(value));
        const Released name(makeString(attribute));
        if (!e || !v.get() || !name.get()) return kAXErrorIllegalArgument;
        return AXUIElementSetAttributeValue(elementRef(e), static_cast<CFStringRef>(name.get()), v.get());
    }

    AxCopy copyElementAtPosition(const AxElement& application, float x, float y) override {
        if (!application) return noElement();
        AXUIElementRef found = nullptr;
        const AXError error = AXUIElementCopyElementAtPosition(elementRef(application), x, y, &found);
        return copyResult(error, found);
    }

    std::expected<Pid, AxError> pid(const AxElement& e) override {
        if (!e) return std::unexpected(static_cast<AxError>(kAXErrorIllegalArgument));
        pid_t pid = 0;
        const AXError error = AXUIElementGetPid(elementRef(e), &pid);
        if (error != kAXErrorSuccess) return std::unexpected(static_cast<AxError>(error));
        return pid;
    }

    std::uint64_t hash(const AxElement& e) override { return e ? CFHash(elementRef(e)) : 0; }
};

}  // namespace

std::unique_ptr<Accessibility> makeAccessibility() { return std::make_unique<MacAccessibility>(); }

}  // namespace nudgewise::mac
