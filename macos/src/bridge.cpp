// The C interface: each function hands its work to the addon on the thread
// the interface promises, and turns the addon's records into the C payloads
// and back.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include "addon.hpp"
#include "bridge.hpp"
#include "completion/utf.hpp"
#include "guarded.hpp"
#include "nudgewise/nudgewise.h"
#include "screen_color.hpp"

namespace nudgewise {

namespace {

template <class Callback>
struct CallbackSlot {
    Callback callback = nullptr;
    void* userData = nullptr;
};

// Read at every delivery, so a new pair applies from the next one; a callback
// always runs with the user data that was set with it.
constinit Guarded<CallbackSlot<NWFocusChangeCallback>> focusChangeSlot;
constinit Guarded<CallbackSlot<NWKeyDownCallback>> keyDownSlot;

MainLoop& mainLoop() { return *processPlatform().mainLoop; }

// No exception crosses the C interface: whatever throws (an allocation that
// fails) gives the function's failure value instead.
template <class Result, class Work>
Result guarded(Result failure, Work&& work) noexcept {
    try {
        return work();
    } catch (...) {
        return failure;
    }
}
template <class Work>
void guarded(Work&& work) noexcept {
    try {
        work();
    } catch (...) {
    }
}

// Queued work runs from the main queue, which no exception may reach either.
void queued(std::function<void()> work) {
    mainLoop().dispatchAsync([work = std::move(work)] { guarded(work); });
}

// Runs at once on the main thread; from another thread the caller waits for
// it, and what it throws is thrown again on the caller's thread.
void onMainThreadWaiting(const std::function<void()>& work) {
    if (mainLoop().isMainThread()) {
        work();
        return;
    }
    std::exception_ptr thrown;
    mainLoop().dispatchSync([&] {
        try {
            work();
        } catch (...) {
            thrown = std::current_exception();
        }
    });
    if (thrown) std::rethrow_exception(thrown);
}

// A copy of its own on the C heap; NULL when it cannot be allocated.
const char* copied(std::u16string_view text) {
    return guarded<const char*>(nullptr, [&] { return strdup(completion::utf16ToUtf8(text).c_str()); });
}

}  // namespace

double appKitYToScreenY(double y, double height) {
    const std::vector<Screen> screens = processPlatform().screens->screens();
    if (screens.empty()) return y;
    return screens.front().frame.height - y - height;
}

NWFocusContext* makeCFocusContext(const FocusContext& context) {
    auto* record = new (std::nothrow) NWFocusContext{};
    if (!record) return nullptr;
    const double caretY = appKitYToScreenY(context.caretRect.y, context.caretRect.height);
    const double inputY = appKitYToScreenY(context.inputRect.y, context.inputRect.height);
    record->appName = copied(context.appName);
    record->bundleIdentifier = copied(context.bundleIdentifier);
    record->elementId = copied(context.elementId);
    record->precedingText = copied(context.precedingText);
    record->trailingText = copied(context.trailingText);
    record->selectedText = copied(context.selectedText);
    record->windowTitle = copied(context.windowTitle);
    record->surroundingContext = copied(context.surroundingContext);
    record->caretX = context.caretRect.x;
    record->caretY = caretY;
    record->caretWidth = context.caretRect.width;
    record->caretHeight = context.caretRect.height;
    record->inputX = context.inputRect.x;
    record->inputY = inputY;
    record->inputWidth = context.inputRect.width;
    record->inputHeight = context.inputRect.height;
    record->caretQuality = copied(rawValue(context.caretQuality));
    record->isSecureField = context.isSecureField;
    record->isRtl = context.isRtl;
    return record;
}

void freeCFocusContextFields(NWFocusContext& record) {
    for (const char* field : {record.appName, record.bundleIdentifier, record.elementId, record.precedingText,
                              record.trailingText, record.selectedText, record.windowTitle, record.surroundingContext,
                              record.caretQuality})
        std::free(const_cast<char*>(field));
}

NWKeyEvent* makeCKeyEvent(const KeyEventData& key) {
    auto* record = new (std::nothrow) NWKeyEvent{key.keyCode, nullptr, key.cmd, key.ctrl, key.alt, key.shift};
    if (record) record->characters = copied(key.characters);
    return record;
}

void freeCKeyEventFields(NWKeyEvent& record) { std::free(const_cast<char*>(record.characters)); }

namespace {

void focusBridge(const std::optional<FocusContext>& context) {
    const auto slot = focusChangeSlot.load();
    if (!slot.callback) return;
    if (!context) {
        slot.callback(nullptr, slot.userData);
        return;
    }
    // A record that cannot be made is not delivered: NULL would mean that no
    // field has the focus.
    NWFocusContext* record = makeCFocusContext(*context);
    if (!record) return;
    slot.callback(record, slot.userData);
    freeCFocusContextFields(*record);
    delete record;
}

bool keyBridge(const KeyEventData& key) {
    const auto slot = keyDownSlot.load();
    if (!slot.callback) return false;
    NWKeyEvent* record = makeCKeyEvent(key);
    if (!record) return false;
    const bool result = slot.callback(record, slot.userData);
    freeCKeyEventFields(*record);
    delete record;
    return result;
}

}  // namespace

}  // namespace nudgewise

using nudgewise::guarded;
using nudgewise::NudgewiseAddon;

extern "C" {

bool nw_is_accessibility_trusted(void) {
    return guarded(false, [] { return nudgewise::processPlatform().accessibility->isProcessTrusted(); });
}

void nw_start_focus_polling(int32_t intervalMs) {
    guarded([&] {
        NudgewiseAddon& addon = NudgewiseAddon::shared();
        nudgewise::queued([&addon, intervalMs] { addon.startFocusPolling(intervalMs); });
    });
}

void nw_stop_focus_polling(void) {
    guarded([] {
        NudgewiseAddon& addon = NudgewiseAddon::shared();
        nudgewise::queued([&addon] { addon.stopFocusPolling(); });
    });
}

void nw_start_keyboard_hook(void) {
    guarded([] {
        NudgewiseAddon& addon = NudgewiseAddon::shared();
        nudgewise::queued([&addon] { addon.startKeyboardHook(); });
    });
}

void nw_stop_keyboard_hook(void) {
    guarded([] {
        NudgewiseAddon& addon = NudgewiseAddon::shared();
        nudgewise::queued([&addon] { addon.stopKeyboardHook(); });
    });
}

void nw_set_consume_keys(bool consume) {
    guarded([&] {
        NudgewiseAddon& addon = NudgewiseAddon::shared();
        nudgewise::queued([&addon, consume] { addon.setConsumeKeys(consume); });
    });
}

void nw_set_focus_change_callback(NWFocusChangeCallback callback, void* userData) {
    guarded([&] {
        nudgewise::focusChangeSlot.store({callback, userData});
        NudgewiseAddon::shared().setOnFocusChange(nudgewise::focusBridge);
    });
}

void nw_set_key_down_callback(NWKeyDownCallback callback, void* userData) {
    guarded([&] {
        nudgewise::keyDownSlot.store({callback, userData});
        NudgewiseAddon::shared().setOnKeyDown(nudgewise::keyBridge);
    });
}

bool nw_insert_text(const char* text) {
    if (text == nullptr) return false;
    return guarded(false, [&] {
        const std::u16string decoded = completion::utf8ToUtf16(text);
        NudgewiseAddon& addon = NudgewiseAddon::shared();
        bool inserted = false;
        nudgewise::onMainThreadWaiting([&] { inserted = addon.insertText(decoded); });
        return inserted;
    });
}

uint32_t nw_sample_screen_color(double x, double y) {
    return guarded(nudgewise::sampleFailureColor, [&] {
        return nudgewise::sampleScreenColor(*nudgewise::processPlatform().screenCapture, x, y);
    });
}

NWFocusContext* nw_refresh_focus_now(void) {
    return guarded<NWFocusContext*>(nullptr, [] {
        NudgewiseAddon& addon = NudgewiseAddon::shared();
        NWFocusContext* record = nullptr;
        // The record is made on the main thread too: the screens it converts
        // against belong to the main thread.
        nudgewise::onMainThreadWaiting([&] {
            if (const auto context = addon.refreshFocusNow()) record = nudgewise::makeCFocusContext(*context);
        });
        return record;
    });
}

void nw_free_focus_context(NWFocusContext* context) {
    if (context == nullptr) return;
    nudgewise::freeCFocusContextFields(*context);
    delete context;
}

void nw_set_ignored_bundle_identifier(const char* bundleIdentifier) {
    guarded([&] {
        std::optional<std::u16string> decoded;
        if (bundleIdentifier != nullptr) decoded = completion::utf8ToUtf16(bundleIdentifier);
        NudgewiseAddon& addon = NudgewiseAddon::shared();
        nudgewise::queued([&addon, decoded = std::move(decoded)] { addon.setIgnoredBundleIdentifier(decoded); });
    });
}

}  // extern "C"
