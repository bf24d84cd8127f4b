// Puts text into the application that has keyboard focus, as if the user had
// entered it: short single-line texts are typed as synthetic key events that
// carry the characters, longer or multi-line ones are pasted with a synthetic
// Command+V, and the pasteboard gets its earlier contents back afterwards
// unless somebody changed it meanwhile. Every synthetic event carries the
// marker, so the library's own hook lets it pass. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/accessibility.hpp"
#include "platform/clock.hpp"
#include "platform/key_events.hpp"
#include "platform/main_loop.hpp"
#include "platform/pasteboard.hpp"

namespace nudgewise {

class TextInserter {
public:
    TextInserter(Accessibility& accessibility, KeyEvents& events, Pasteboard& pasteboard, MainLoop& mainLoop,
                 Clock& clock)
        : accessibility_(accessibility), events_(events), pasteboard_(pasteboard), mainLoop_(mainLoop), clock_(clock) {}
    TextInserter(const TextInserter&) = delete;
    TextInserter& operator=(const TextInserter&) = delete;

    // UTF-16 units per typed key event.
    static constexpr std::size_t maxChunkSize = 8;
    static constexpr std::uint32_t interChunkDelayUs = 4000;
    // Texts of more user-perceived characters than this are pasted.
    static constexpr std::size_t pasteThreshold = 24;
    static constexpr std::chrono::milliseconds clipboardRestoreDelay{300};

    // False when nothing is left once carriage returns are removed, when the
    // process lacks the accessibility permission (its events would be
    // dropped unseen), or when the key events that carry the text cannot be
    // made.
    bool insert(std::u16string_view text);

private:
    // Per item in the pasteboard's order, the data of each type that gave some.
    using SavedPasteboard = std::vector<PasteboardItemData>;

    // The pasteboard as it was before a paste whose restore is still to come.
    struct PendingRestore {
        SavedPasteboard saved;
        std::int64_t changeCount;  // as the latest paste left it
        std::uint64_t paste;       // the paste whose restore puts `saved` back
    };

    bool insertViaPaste(std::u16string_view text);
    bool insertViaTyping(std::u16string_view text);
    void restoreClipboard(const SavedPasteboard& saved, std::int64_t ifChangeCountIs);
    void restorePending(std::uint64_t paste);
    bool postCmdV();
    SavedPasteboard savePasteboard();

    Accessibility& accessibility_;
    KeyEvents& events_;
    Pasteboard& pasteboard_;
    MainLoop& mainLoop_;
    Clock& clock_;
    std::optional<PendingRestore> pending_;
    std::uint64_t pastes_ = 0;
    // A pending restore holds this weakly and is skipped once the inserter is gone.
    std::shared_ptr<TextInserter*> self_ = std::make_shared<TextInserter*>(this);
};

}  // namespace nudgewise
