#include "text_inserter.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "completion/text.hpp"
#include "completion/utf.hpp"
#include "keyboard_hook.hpp"

namespace nudgewise {

namespace {

// ANSI key positions: V for Command+V whatever the layout; A for typed
// chunks, whose characters come from the event's string, not from the key.
constexpr std::uint16_t vKeyCode = 9;
constexpr std::uint16_t aKeyCode = 0;

}  // namespace

bool TextInserter::insert(std::u16string_view text) {
    std::u16string stripped(text);
    std::erase(stripped, u'\r');
    if (stripped.empty()) return false;
    // Without the permission the platform drops posted events silently:
    // nothing would arrive, so nothing is tried.
    if (!accessibility_.isProcessTrusted()) return false;
    if (stripped.find(u'\n') != std::u16string::npos || completion::graphemeCount(stripped) > pasteThreshold)
        return insertViaPaste(stripped);
    return insertViaTyping(stripped);
}

TextInserter::SavedPasteboard TextInserter::savePasteboard() {
    SavedPasteboard saved;
    for (const auto& item : pasteboard_.items().value_or(std::vector<std::shared_ptr<PasteboardItem>>{})) {
        PasteboardItemData& entry = saved.emplace_back();
        for (const std::string& type : pasteboard_.types(*item))
            if (auto data = pasteboard_.data(*item, type)) entry.emplace_back(type, std::move(*data));
    }
    return saved;
}

bool TextInserter::insertViaPaste(std::u16string_view text) {
    // A paste before the previous one's restore finds that one's text on the
    // pasteboard, not the user's: what the user had is what the previous one
    // saved, and it is kept until the last restore puts it back. When
    // somebody wrote to the pasteboard in between, theirs is what is saved.
    std::optional<PendingRestore> previous = std::exchange(pending_, std::nullopt);
    SavedPasteboard saved = previous && pasteboard_.changeCount() == previous->changeCount
                                ? std::move(previous->saved)
                                : savePasteboard();
    pasteboard_.clearContents();
    pasteboard_.setString(text, pasteboardStringType);
    const std::int64_t placed = pasteboard_.changeCount();
    bool posted = false;
    try {
        posted = postCmdV();
    } catch (...) {
        // No memory for the events: a failure like any other, and the
        // user's pasteboard still comes back.
    }
    if (!posted) {
        restoreClipboard(saved, placed);
        return false;
    }
    const std::uint64_t paste = ++pastes_;
    pending_ = PendingRestore{std::move(saved), placed, paste};
    std::weak_ptr<TextInserter*> weakSelf = self_;
    mainLoop_.dispatchAfter(clipboardRestoreDelay, [weakSelf, paste] {
        // Runs from the main queue, which no exception may reach; without
        // memory to restore, the pasteboard keeps the text.
        try {
            if (auto self = weakSelf.lock()) (*self)->restorePending(paste);
        } catch (...) {
        }
    });
    return true;
}

void TextInserter::restorePending(std::uint64_t paste) {
    // A later paste took the saved contents over; its own restore comes later.
    if (!pending_ || pending_->paste != paste) return;
    const PendingRestore restore = *std::exchange(pending_, std::nullopt);
    restoreClipboard(restore.saved, restore.changeCount);
}

void TextInserter::restoreClipboard(const SavedPasteboard& saved, std::int64_t ifChangeCountIs) {
    // Somebody wrote to the pasteboard after the text was placed: theirs stays.
    if (pasteboard_.changeCount() != ifChangeCountIs) return;
    pasteboard_.clearContents();
    if (!saved.empty()) pasteboard_.writeItems(saved);
}

bool TextInserter::postCmdV() {
    auto source = events_.createEventSource(quartz::combinedSessionState);
    if (!source) return false;
    auto down = events_.createKeyboardEvent(source.get(), vKeyCode, true);
    auto up = events_.createKeyboardEvent(source.get(), vKeyCode, false);
    if (!down || !up) return false;
    for (QuartzEvent* event : {down.get(), up.get()}) {
        events_.setFlags(*event, quartz::flagMaskCommand);
        KeyboardHook::markSynthetic(events_, *event);
    }
    events_.post(quartz::hidEventTap, *down);
    events_.post(quartz::hidEventTap, *up);
    return true;
}

bool TextInserter::insertViaTyping(std::u16string_view text) {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        std::size_t end = std::min(i + maxChunkSize, n);
        // Never split a surrogate pair across two events.
        if (end < n && completion::isHighSurrogate(text[end - 1])) --end;
        auto down = events_.createKeyboardEvent(nullptr, aKeyCode, true);
        auto up = events_.createKeyboardEvent(nullptr, aKeyCode, false);
        if (!down || !up) return false;
        const std::u16string_view chunk = text.substr(i, end - i);
        for (QuartzEvent* event : {down.get(), up.get()}) {
            KeyboardHook::markSynthetic(events_, *event);
            events_.setUnicodeString(*event, chunk);
        }
        events_.post(quartz::hidEventTap, *down);
        events_.post(quartz::hidEventTap, *up);
        if (end < n) clock_.sleepMicroseconds(interChunkDelayUs);
        i = end;
    }
    return true;
}

}  // namespace nudgewise
