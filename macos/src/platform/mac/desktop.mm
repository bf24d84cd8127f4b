// Running applications, screens, the mouse and text measurement over AppKit.
#import <AppKit/AppKit.h>
#include <CoreGraphics/CoreGraphics.h>
#include <unistd.h>

#include <string>

#include "platform/mac/backends.hpp"

namespace nudgewise::mac {

namespace {

std::optional<std::u16string> textOf(NSString* s) {
    if (!s) return std::nullopt;
    std::u16string text(static_cast<std::size_t>(s.length), u'\0');
    [s getCharacters:reinterpret_cast<unichar*>(text.data()) range:NSMakeRange(0, s.length)];
    return text;
}

Rect rectOf(CGRect r) {
    if (CGRectIsNull(r)) return Rect::null();
    return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}

std::optional<RunningApplication> applicationOf(NSRunningApplication* app) {
    if (!app) return std::nullopt;
    return RunningApplication{app.processIdentifier, textOf(app.bundleIdentifier), textOf(app.localizedName)};
}

class MacWorkspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override {
        return applicationOf(NSWorkspace.sharedWorkspace.frontmostApplication);
    }
    std::optional<RunningApplication> runningApplication(Pid pid) override {
        return applicationOf([NSRunningApplication runningApplicationWithProcessIdentifier:pid]);
    }
    Pid currentProcess() override { return getpid(); }
};

class MacScreens final : public Screens {
public:
    std::vector<Screen> screens() override {
        std::vector<Screen> list;
        for (NSScreen* screen in NSScreen.screens) {
            id number = screen.deviceDescription[@"NSScreenNumber"];
            std::optional<std::uint32_t> displayId;
            if ([number isKindOfClass:[NSNumber class]]) displayId = [number unsignedIntValue];
            list.push_back({rectOf(screen.frame), rectOf(screen.visibleFrame), displayId, screen.backingScaleFactor});
        }
        return list;
    }
    Rect displayBounds(std::uint32_t displayId) override { return rectOf(CGDisplayBounds(displayId)); }
    Point mouseLocation() override {
        const NSPoint p = NSEvent.mouseLocation;
        return {p.x, p.y};
    }
};

class MacTextMeasurement final : public TextMeasurement {
public:
    double systemFontTextWidth(std::u16string_view text, double pointSize) override {
        NSString* s = [NSString stringWithCharacters:reinterpret_cast<const unichar*>(text.data()) length:text.size()];
        return [s sizeWithAttributes:@{NSFontAttributeName : [NSFont systemFontOfSize:pointSize]}].width;
    }
};

}  // namespace

Platform makePlatform() {
    Platform platform;
    platform.accessibility = makeAccessibility();
    platform.workspace = std::make_unique<MacWorkspace>();
    platform.screens = std::make_unique<MacScreens>();
    platform.textMeasurement = std::make_unique<MacTextMeasurement>();
    platform.keyEvents = makeKeyEvents();
    platform.mainLoop = makeMainLoop();
    platform.clock = makeClock();
    platform.pasteboard = makePasteboard();
    platform.screenCapture = makeScreenCapture();
    return platform;
}

}  // namespace nudgewise::mac

namespace nudgewise {

Platform& processPlatform() {
    static Platform* const platform = new Platform(mac::makePlatform());
    return *platform;
}

}  // namespace nudgewise
