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

namespace nudgewise {

struct PasteboardItem {
    // A type listed without data is one whose data the item cannot give (a
    // promise that was not kept, for instance).
    std::vector<std::pair<std::string, std::optional<Bytes>>> representations;
    friend bool operator==(const PasteboardItem&, const PasteboardItem&) = default;
};

}  // namespace nudgewise

namespace nudgewise::sim {

struct GeneralPasteboard {
    std::vector<PasteboardItem> items;
    std::int64_t changeCount = 0;
    // pasteboardItems gives no list.
    bool withholdItems = false;

    // Someone else copies: the pasteboard is cleared and then holds `copied`.
    void copyFromElsewhere(std::vector<PasteboardItem> copied) {
        items = std::move(copied);
        ++changeCount;
    }
};

}  // namespace nudgewise::sim
