// The one object behind the C interface: it owns focus resolution, the
// keyboard hook, text insertion and the web-content priming, polls the
// focused text field on a timer of the main run loop and reports a change of
// field, of the text before the caret or of the caret rectangle. Created on
// first use and never destroyed. Every method runs on the main thread except
// the listener setters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chromium_enabler.hpp"
#include "focus_resolver.hpp"
#include "guarded.hpp"
#include "keyboard_hook.hpp"
#include "platform/platform.hpp"
#include "text_inserter.hpp"

namespace nudgewise {

class NudgewiseAddon {
public:
    using FocusListener = std::function<void(const std::optional<FocusContext>&)>;
    using KeyListener = std::function<bool(const KeyEventData&)>;

    // Made by whichever thread gets here first, exactly once.
    static NudgewiseAddon& shared();

    NudgewiseAddon(const NudgewiseAddon&) = delete;
    NudgewiseAddon& operator=(const NudgewiseAddon&) = delete;

    // Reports the current field at once (when it differs from the last
    // report), then every `intervalMs`; a running poll is restarted.
    void startFocusPolling(std::int64_t intervalMs);
    void stopFocusPolling();
    void startKeyboardHook() { keyboardHook_.start(); }
    void stopKeyboardHook() { keyboardHook_.stop(); }
    void setConsumeKeys(bool consume) { keyboardHook_.setConsumeKeys(consume); }
    bool insertText(std::u16string_view text) { return textInserter_.insert(text); }
    // The focused field now, else the one last seen; reports nothing.
    std::optional<FocusContext> refreshFocusNow();
    void setIgnoredBundleIdentifier(std::optional<std::u16string> bundleIdentifier) {
        ignoredBundleIdentifier_ = std::move(bundleIdentifier);
    }

    // From any thread: a delivery in flight finishes with the listener it
    // started with, the next one uses the new listener.
    void setOnFocusChange(FocusListener listener);
    void setOnKeyDown(KeyListener listener);

private:
    explicit NudgewiseAddon(Platform& platform);

    // One poll tick, from the timer or the start; nothing it throws leaves it.
    void pollTick() noexcept;
    void performFocusCapture();
    void primeChromiumIfNeeded();
    void reportFocusChange(const std::optional<FocusContext>& context);

    Platform& platform_;
    FocusResolver focusResolver_;
    KeyboardHook keyboardHook_;
    TextInserter textInserter_;
    ChromiumAccessibilityEnabler chromiumEnabler_;
    std::shared_ptr<RunLoopTimer> focusPollTimer_;
    std::optional<FocusContext> lastContext_;
    std::u16string lastElementId_;
    std::optional<std::u16string> ignoredBundleIdentifier_;
    Guarded<std::shared_ptr<const FocusListener>> onFocusChange_;
    Guarded<std::shared_ptr<const KeyListener>> onKeyDown_;
};

}  // namespace nudgewise
