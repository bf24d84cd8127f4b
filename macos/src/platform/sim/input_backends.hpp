// The simulated backends of the input and output concerns (key events, the
// main loop, the clock, the pasteboard, screen capture), over one World.
#pragma once

#include <sstream>
#include <string>

#include "platform/sim/world.hpp"

namespace nudgewise::sim {

// The arguments of a logged call, separated by spaces.
template <class... Parts>
std::string spaced(const Parts&... parts) {
    std::ostringstream out;
    const char* separator = "";
    ((out << separator << parts, separator = " "), ...);
    return out.str();
}

std::string hex(std::uint64_t value);

class SimKeyEvents final : public KeyEvents {
public:
    explicit SimKeyEvents(World& world) : world_(world) {}
    std::shared_ptr<EventTap> createTap(std::uint32_t location, std::uint32_t placement, std::uint32_t options,
                                        std::uint64_t eventsOfInterest, TapCallback callback,
                                        void* userInfo) override;
    void enableTap(EventTap& tap, bool enable) override;
    void invalidateTap(EventTap& tap) override;
    std::shared_ptr<RunLoopSource> createRunLoopSource(EventTap& tap, long order) override;
    std::int64_t integerField(QuartzEvent& event, std::uint32_t field) override;
    void setIntegerField(QuartzEvent& event, std::uint32_t field, std::int64_t value) override;
    std::uint64_t flags(QuartzEvent& event) override;
    void setFlags(QuartzEvent& event, std::uint64_t flags) override;
    long unicodeString(QuartzEvent& event, std::size_t capacity, char16_t* buffer) override;
    void setUnicodeString(QuartzEvent& event, std::u16string_view units) override;
    std::shared_ptr<QuartzEventSource> createEventSource(std::int32_t stateId) override;
    std::shared_ptr<QuartzEvent> createKeyboardEvent(QuartzEventSource* source, std::uint16_t keyCode,
                                                     bool keyDown) override;
    void post(std::uint32_t tapLocation, QuartzEvent& event) override;

private:
    World& world_;
};

class SimMainLoop final : public MainLoop {
public:
    explicit SimMainLoop(World& world) : world_(world) {}
    bool isMainThread() override;
    void dispatchAsync(std::function<void()> work) override;
    void dispatchSync(std::function<void()> work) override;
    void dispatchAfter(std::chrono::nanoseconds delay, std::function<void()> work) override;
    std::shared_ptr<RunLoopTimer> addRepeatingTimer(double intervalSeconds, std::function<void()> block) override;
    void invalidateTimer(RunLoopTimer& timer) override;
    void addSource(RunLoopSource& source) override;
    void removeSource(RunLoopSource& source) override;

private:
    World& world_;
};

class SimClock final : public Clock {
public:
    explicit SimClock(World& world) : world_(world) {}
    std::chrono::nanoseconds monotonicNow() override;
    void sleepMicroseconds(std::uint32_t microseconds) override;

private:
    World& world_;
};

class SimPasteboard final : public Pasteboard {
public:
    explicit SimPasteboard(World& world) : world_(world) {}
    std::optional<std::vector<std::shared_ptr<PasteboardItem>>> items() override;
    std::vector<std::string> types(PasteboardItem& item) override;
    std::optional<Bytes> data(PasteboardItem& item, const std::string& type) override;
    std::int64_t changeCount() override;
    std::int64_t clearContents() override;
    bool setString(std::u16string_view text, std::string_view type) override;
    bool writeItems(const std::vector<PasteboardItemData>& items) override;

private:
    World& world_;
};

class SimScreenCapture final : public ScreenCapture {
public:
    explicit SimScreenCapture(World& world) : world_(world) {}
    bool preflightAccess() override;
    std::shared_ptr<CapturedImage> windowListImage(Rect rect, std::uint32_t listOption, std::uint32_t windowId,
                                                   std::uint32_t imageOption) override;
    std::size_t width(CapturedImage& image) override { return image.width; }
    std::size_t height(CapturedImage& image) override { return image.height; }
    std::size_t bitsPerPixel(CapturedImage& image) override { return image.bitsPerPixel; }
    std::size_t bytesPerRow(CapturedImage& image) override { return image.bytesPerRow; }
    std::uint32_t bitmapInfo(CapturedImage& image) override { return image.bitmapInfo; }
    std::uint32_t alphaInfo(CapturedImage& image) override { return image.alphaInfo; }
    std::optional<std::vector<std::uint8_t>> copyData(CapturedImage& image) override;

private:
    World& world_;
};

}  // namespace nudgewise::sim
