// Key events and the event tap, the main loop, the clock, the pasteboard and
// screen capture over CoreGraphics, CoreFoundation, Foundation and AppKit.
// The seam's opaque types are the platform's own objects; taps, timers and
// pasteboard items are holders of this backend's own, derived from the
// seam's types.
#import <AppKit/AppKit.h>
#include <ApplicationServices/ApplicationServices.h>
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/mac/backends.hpp"

namespace nudgewise::mac {

namespace {

struct MacEventTap final : EventTap {
    CFMachPortRef port = nullptr;
    TapCallback callback = nullptr;
    void* userInfo = nullptr;
    ~MacEventTap() override {
        if (port) CFRelease(port);
    }
};

struct MacTimer final : RunLoopTimer {
    explicit MacTimer(NSTimer* timer) : timer(timer) {}
    NSTimer* timer;
};

struct MacPasteboardItem final : PasteboardItem {
    explicit MacPasteboardItem(NSPasteboardItem* item) : item(item) {}
    NSPasteboardItem* item;
};

MacEventTap& macTap(EventTap& tap) { return static_cast<MacEventTap&>(tap); }
NSPasteboardItem* macItem(PasteboardItem& item) { return static_cast<MacPasteboardItem&>(item).item; }

// Owns one reference handed over under the create rule; T is the seam's
// opaque name for the platform object.
template <class T>
std::shared_ptr<T> adopt(CFTypeRef ref) {
    if (!ref) return nullptr;
    return std::shared_ptr<T>(reinterpret_cast<T*>(const_cast<void*>(ref)),
                              [](T* r) { CFRelease(reinterpret_cast<CFTypeRef>(r)); });
}

CGEventRef eventRef(QuartzEvent& event) { return reinterpret_cast<CGEventRef>(&event); }

CGEventRef tapTrampoline(CGEventTapProxy proxy, CGEventType type, CGEventRef event, void* info) {
    auto* tap = static_cast<MacEventTap*>(info);
    return reinterpret_cast<CGEventRef>(
        tap->callback(proxy, static_cast<std::uint32_t>(type), reinterpret_cast<QuartzEvent*>(event), tap->userInfo));
}

NSString* nsString(std::u16string_view text) {
    return [NSString stringWithCharacters:reinterpret_cast<const unichar*>(text.data()) length:text.size()];
}

NSString* nsString(std::string_view text) {
    return [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
}

class MacKeyEvents final : public KeyEvents {
public:
    std::shared_ptr<EventTap> createTap(std::uint32_t location, std::uint32_t placement, std::uint32_t options,
                                        std::uint64_t eventsOfInterest, TapCallback callback,
                                        void* userInfo) override {
        auto tap = std::make_shared<MacEventTap>();
        tap->callback = callback;
        tap->userInfo = userInfo;
        tap->port = CGEventTapCreate(static_cast<CGEventTapLocation>(location),
                                     static_cast<CGEventTapPlacement>(placement),
                                     static_cast<CGEventTapOptions>(options), eventsOfInterest, tapTrampoline,
                                     tap.get());
        if (!tap->port) return nullptr;
        return tap;
    }
    void enableTap(EventTap& tap, bool enable) override { CGEventTapEnable(macTap(tap).port, enable); }
    void invalidateTap(EventTap& tap) override { CFMachPortInvalidate(macTap(tap).port); }
    std::shared_ptr<RunLoopSource> createRunLoopSource(EventTap& tap, long order) override {
        return adopt<RunLoopSource>(CFMachPortCreateRunLoopSource(kCFAllocatorDefault, macTap(tap).port, order));
    }
    std::int64_t integerField(QuartzEvent& event, std::uint32_t field) override {
        return CGEventGetIntegerValueField(eventRef(event), static_cast<CGEventField>(field));
    }
    void setIntegerField(QuartzEvent& event, std::uint32_t field, std::int64_t value) override {
        CGEventSetIntegerValueField(eventRef(event), static_cast<CGEventField>(field), value);
    }
    std::uint64_t flags(QuartzEvent& event) override { return CGEventGetFlags(eventRef(event)); }
    void setFlags(QuartzEvent& event, std::uint64_t flags) override {
        CGEventSetFlags(eventRef(event), static_cast<CGEventFlags>(flags));
    }
    long unicodeString(QuartzEvent& event, std::size_t capacity, char16_t* buffer) override {
        UniCharCount length = 0;
        CGEventKeyboardGetUnicodeString(eventRef(event), capacity, &length, reinterpret_cast<UniChar*>(buffer));
        return static_cast<long>(length);
    }
    void setUnicodeString(QuartzEvent& event, std::u16string_view units) override {
        CGEventKeyboardSetUnicodeString(eventRef(event), units.size(), reinterpret_cast<const UniChar*>(units.data()));
    }
    std::shared_ptr<QuartzEventSource> createEventSource(std::int32_t stateId) override {
        return adopt<QuartzEventSource>(CGEventSourceCreate(static_cast<CGEventSourceStateID>(stateId)));
    }
    std::shared_ptr<QuartzEvent> createKeyboardEvent(QuartzEventSource* source, std::uint16_t keyCode,
                                                     bool keyDown) override {
        return adopt<QuartzEvent>(
            CGEventCreateKeyboardEvent(reinterpret_cast<CGEventSourceRef>(source), keyCode, keyDown));
    }
    void post(std::uint32_t tapLocation, QuartzEvent& event) override {
        CGEventPost(static_cast<CGEventTapLocation>(tapLocation), eventRef(event));
    }
};

class MacMainLoop final : public MainLoop {
public:
    bool isMainThread() override { return NSThread.isMainThread; }
    void dispatchAsync(std::function<void()> work) override {
        dispatch_async(dispatch_get_main_queue(), ^{
          work();
        });
    }
    void dispatchSync(std::function<void()> work) override {
        dispatch_sync(dispatch_get_main_queue(), ^{
          work();
        });
    }
    void dispatchAfter(std::chrono::nanoseconds delay, std::function<void()> work) override {
        dispatch_after(dispatch_time(DISPATCH_TIME_NOW, delay.count()), dispatch_get_main_queue(), ^{
          work();
        });
    }
    std::shared_ptr<RunLoopTimer> addRepeatingTimer(double intervalSeconds, std::function<void()> block) override {
        NSTimer* timer = [NSTimer timerWithTimeInterval:intervalSeconds
                                                repeats:YES
                                                  block:^(NSTimer*) {
                                                    block();
                                                  }];
        [NSRunLoop.mainRunLoop addTimer:timer forMode:NSRunLoopCommonModes];
        return std::make_shared<MacTimer>(timer);
    }
    void invalidateTimer(RunLoopTimer& timer) override { [static_cast<MacTimer&>(timer).timer invalidate]; }
    void addSource(RunLoopSource& source) override {
        CFRunLoopAddSource(CFRunLoopGetMain(), reinterpret_cast<CFRunLoopSourceRef>(&source), kCFRunLoopCommonModes);
    }
    void removeSource(RunLoopSource& source) override {
        CFRunLoopRemoveSource(CFRunLoopGetMain(), reinterpret_cast<CFRunLoopSourceRef>(&source),
                              kCFRunLoopCommonModes);
    }
};

class MacClock final : public Clock {
public:
    std::chrono::nanoseconds monotonicNow() override { return std::chrono::steady_clock::now().time_since_epoch(); }
    void sleepMicroseconds(std::uint32_t microseconds) override { usleep(microseconds); }
};

class MacPasteboard final : public Pasteboard {
public:
    std::optional<std::vector<std::shared_ptr<PasteboardItem>>> items() override {
        NSArray<NSPasteboardItem*>* items = NSPasteboard.generalPasteboard.pasteboardItems;
        if (!items) return std::nullopt;
        std::vector<std::shared_ptr<PasteboardItem>> list;
        for (NSPasteboardItem* item in items) list.push_back(std::make_shared<MacPasteboardItem>(item));
        return list;
    }
    std::vector<std::string> types(PasteboardItem& item) override {
        std::vector<std::string> names;
        for (NSPasteboardType type in macItem(item).types) {
            // A type that cannot be given in UTF-8 could not be named again on restore.
            if (const char* name = type.UTF8String) names.emplace_back(name);
        }
        return names;
    }
    std::optional<Bytes> data(PasteboardItem& item, const std::string& type) override {
        NSData* data = [macItem(item) dataForType:nsString(std::string_view(type))];
        if (!data) return std::nullopt;
        const auto* bytes = static_cast<const std::uint8_t*>(data.bytes);
        return Bytes(bytes, bytes + data.length);
    }
    std::int64_t changeCount() override { return NSPasteboard.generalPasteboard.changeCount; }
    std::int64_t clearContents() override { return [NSPasteboard.generalPasteboard clearContents]; }
    bool setString(std::u16string_view text, std::string_view type) override {
        return [NSPasteboard.generalPasteboard setString:nsString(text) forType:nsString(type)];
    }
    bool writeItems(const std::vector<PasteboardItemData>& items) override {
        NSMutableArray<NSPasteboardItem*>* objects = [NSMutableArray arrayWithCapacity:items.size()];
        for (const PasteboardItemData& pairs : items) {
            NSPasteboardItem* item = [[NSPasteboardItem alloc] init];
            for (const auto& [type, bytes] : pairs)
                [item setData:[NSData dataWithBytes:bytes.data() length:bytes.size()]
                      forType:nsString(std::string_view(type))];
            [objects addObject:item];
        }
        return [NSPasteboard.generalPasteboard writeObjects:objects];
    }
};

CGImageRef imageRef(CapturedImage& image) { return reinterpret_cast<CGImageRef>(&image); }

class MacScreenCapture final : public ScreenCapture {
public:
    bool preflightAccess() override { return CGPreflightScreenCaptureAccess(); }
    std::shared_ptr<CapturedImage> windowListImage(Rect rect, std::uint32_t listOption, std::uint32_t windowId,
                                                   std::uint32_t imageOption) override {
#if __MAC_OS_X_VERSION_MIN_REQUIRED >= 150000
        // Built for macOS 15 or later, the window-list capture (deprecated
        // since macOS 14) is unavailable, and every sample takes the failure
        // path. The project's deployment target, 13.0, keeps it callable.
        (void)rect, (void)listOption, (void)windowId, (void)imageOption;
        return nullptr;
#else
        return adopt<CapturedImage>(CGWindowListCreateImage(CGRectMake(rect.x, rect.y, rect.width, rect.height),
                                                            static_cast<CGWindowListOption>(listOption),
                                                            static_cast<CGWindowID>(windowId),
                                                            static_cast<CGWindowImageOption>(imageOption)));
#endif
    }
    std::size_t width(CapturedImage& image) override { return CGImageGetWidth(imageRef(image)); }
    std::size_t height(CapturedImage& image) override { return CGImageGetHeight(imageRef(image)); }
    std::size_t bitsPerPixel(CapturedImage& image) override { return CGImageGetBitsPerPixel(imageRef(image)); }
    std::size_t bytesPerRow(CapturedImage& image) override { return CGImageGetBytesPerRow(imageRef(image)); }
    std::uint32_t bitmapInfo(CapturedImage& image) override { return CGImageGetBitmapInfo(imageRef(image)); }
    std::uint32_t alphaInfo(CapturedImage& image) override { return CGImageGetAlphaInfo(imageRef(image)); }
    std::optional<std::vector<std::uint8_t>> copyData(CapturedImage& image) override {
        CGDataProviderRef provider = CGImageGetDataProvider(imageRef(image));
        if (!provider) return std::nullopt;
        CFDataRef data = CGDataProviderCopyData(provider);
        if (!data) return std::nullopt;
        const UInt8* bytes = CFDataGetBytePtr(data);
        std::optional<std::vector<std::uint8_t>> copy;
        if (bytes) copy.emplace(bytes, bytes + CFDataGetLength(data));
        CFRelease(data);
        return copy;
    }
};

}  // namespace

std::unique_ptr<KeyEvents> makeKeyEvents() { return std::make_unique<MacKeyEvents>(); }
std::unique_ptr<MainLoop> makeMainLoop() { return std::make_unique<MacMainLoop>(); }
std::unique_ptr<Clock> makeClock() { return std::make_unique<MacClock>(); }
std::unique_ptr<Pasteboard> makePasteboard() { return std::make_unique<MacPasteboard>(); }
std::unique_ptr<ScreenCapture> makeScreenCapture() { return std::make_unique<MacScreenCapture>(); }

}  // namespace nudgewise::mac
