// The general pasteboard: items with data per type, and a change count that
// moves whenever someone clears it to write (the library, the user, another
// application). Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pasteboard.hpp"

namespace nudgewise::sim {

// What one item of the pasteboard holds.
struct PasteboardEntry {
    // A type listed without data is one whose data the item cannot give (a
    // promise that was not kept, for instance).
    std::vector<std::pair<std::string, std::optional<Bytes>>> representations;
    friend bool operator==(const PasteboardEntry&, const PasteboardEntry&) = default;
};

// An item as pasteboardItems hands it out: a copy of the entry then.
struct Item final : PasteboardItem {
    explicit Item(PasteboardEntry entry) : entry(std::move(entry)) {}
    PasteboardEntry entry;
};

struct GeneralPasteboard {
    std::vector<PasteboardEntry> items;
    std::int64_t changeCount = 0;
    // pasteboardItems gives no list.
    bool withholdItems = false;

    // Someone else copies: the pasteboard is cleared and then holds `copied`.
    void copyFromElsewhere(std::vector<PasteboardEntry> copied) {
        items = std::move(copied);
        ++changeCount;
    }
};

}  // namespace nudgewise::sim
