#include "addon.hpp"

#include "completion/text.hpp"

namespace nudgewise {

namespace {

// The platform's rectangle equality: the same rectangle once negative sizes
// are turned round.
bool sameRect(const Rect& a, const Rect& b) {
    if (a.isNull() || b.isNull()) return a.isNull() == b.isNull();
    return a.minX() == b.minX() && a.maxX() == b.maxX() && a.minY() == b.minY() && a.maxY() == b.maxY();
}

}  // namespace

NudgewiseAddon& NudgewiseAddon::shared() {
    // Never destroyed: the host may call in while the process is ending.
    static NudgewiseAddon* const addon = new NudgewiseAddon(processPlatform());
    return *addon;
}

NudgewiseAddon::NudgewiseAddon(Platform& platform)
    : platform_(platform),
      focusResolver_(platform),
      keyboardHook_(*platform.keyEvents, *platform.mainLoop),
      textInserter_(*platform.accessibility, *platform.keyEvents, *platform.pasteboard, *platform.mainLoop,
                    *platform.clock),
      chromiumEnabler_(platform) {
    // The hook is a member, so it never outlives the addon it calls back.
    keyboardHook_.onKeyDown = [this](const KeyEventData& key) {
        const auto listener = onKeyDown_.load();
        return listener && *listener && (*listener)(key);
    };
}

void NudgewiseAddon::setOnFocusChange(FocusListener listener) {
    onFocusChange_.store(std::make_shared<const FocusListener>(std::move(listener)));
}

void NudgewiseAddon::setOnKeyDown(KeyListener listener) {
    onKeyDown_.store(std::make_shared<const KeyListener>(std::move(listener)));
}

void NudgewiseAddon::startFocusPolling(std::int64_t intervalMs) {
    stopFocusPolling();
    const double interval = static_cast<double>(intervalMs) / 1000.0;
    pollTick();
    // The addon is never destroyed, so the timer may call it without a check.
    focusPollTimer_ = platform_.mainLoop->addRepeatingTimer(interval, [this] { pollTick(); });
}

void NudgewiseAddon::pollTick() noexcept {
    // The timer fires from the run loop, which no exception may reach; a tick
    // that ran out of memory reports nothing, and the next one tries again.
    try {
        performFocusCapture();
    } catch (...) {
    }
}

void NudgewiseAddon::stopFocusPolling() {
    if (!focusPollTimer_) return;
    platform_.mainLoop->invalidateTimer(*focusPollTimer_);
    focusPollTimer_.reset();
}

void NudgewiseAddon::reportFocusChange(const std::optional<FocusContext>& context) {
    if (const auto listener = onFocusChange_.load(); listener && *listener) (*listener)(context);
}

void NudgewiseAddon::performFocusCapture() {
    primeChromiumIfNeeded();
    std::optional<FocusContext> context = focusResolver_.resolve(ignoredBundleIdentifier_);
    const std::u16string id = context ? context->elementId : std::u16string();
    if (!completion::canonicallyEquivalent(id, lastElementId_) || context.has_value() != lastContext_.has_value()) {
        lastElementId_ = id;
        lastContext_ = context;
        reportFocusChange(context);
        return;
    }
    // The same field: only the text before the caret and the caret itself
    // count as a change.
    if (context && lastContext_ &&
        (!completion::canonicallyEquivalent(context->precedingText, lastContext_->precedingText) ||
         !sameRect(context->caretRect, lastContext_->caretRect))) {
        lastContext_ = context;
        reportFocusChange(context);
    }
}

std::optional<FocusContext> NudgewiseAddon::refreshFocusNow() {
    primeChromiumIfNeeded();
    std::optional<FocusContext> context = focusResolver_.resolve(ignoredBundleIdentifier_);
    if (!context) return lastContext_;
    lastContext_ = context;
    return context;
}

void NudgewiseAddon::primeChromiumIfNeeded() {
    if (auto application = platform_.workspace->frontmostApplication()) chromiumEnabler_.primeIfNeeded(*application);
}

}  // namespace nudgewise
