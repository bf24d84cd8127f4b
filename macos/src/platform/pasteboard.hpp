// The general pasteboard (NSPasteboard generalPasteboard).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nudgewise {

// An item of the pasteboard (NSPasteboardItem) as a backend hands it out;
// only that backend looks inside.
class PasteboardItem {
public:
    virtual ~PasteboardItem() = default;

protected:
    PasteboardItem() = default;
};

using Bytes = std::vector<std::uint8_t>;
// One item to write: its (type, data) pairs.
using PasteboardItemData = std::vector<std::pair<std::string, Bytes>>;

// NSPasteboardTypeString
inline constexpr std::string_view pasteboardStringType = "public.utf8-plain-text";

class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // pasteboardItems; none when the pasteboard gives no list
    virtual std::optional<std::vector<std::shared_ptr<PasteboardItem>>> items() = 0;
    // types of an item
    virtual std::vector<std::string> types(PasteboardItem& item) = 0;
    // dataForType:
    virtual std::optional<Bytes> data(PasteboardItem& item, const std::string& type) = 0;
    // changeCount
    virtual std::int64_t changeCount() = 0;
    // clearContents; returns the new change count
    virtual std::int64_t clearContents() = 0;
    // setString:forType:
    virtual bool setString(std::u16string_view text, std::string_view type) = 0;
    // One new NSPasteboardItem per entry given its pairs with setData:forType:,
    // then writeObjects: with them in this order.
    virtual bool writeItems(const std::vector<PasteboardItemData>& items) = 0;
};

}  // namespace nudgewise
