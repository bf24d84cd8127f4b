// The simulated pasteboard and screen capture.
#include <algorithm>

#include "completion/utf.hpp"
#include "platform/sim/input_backends.hpp"
#include "platform/sim/world.hpp"

namespace nudgewise::sim {

std::string hex(std::uint64_t value) {
    std::ostringstream out;
    out << std::hex << std::showbase << value;
    return out.str();
}

std::optional<std::vector<std::shared_ptr<PasteboardItem>>> SimPasteboard::items() {
    world_.log.add("pasteboardItems", "pasteboard");
    if (world_.pasteboard.withholdItems) return std::nullopt;
    std::vector<std::shared_ptr<PasteboardItem>> items;
    for (const PasteboardEntry& entry : world_.pasteboard.items) items.push_back(std::make_shared<Item>(entry));
    return items;
}

std::vector<std::string> SimPasteboard::types(PasteboardItem& item) {
    world_.log.add("types", "pasteboard item");
    std::vector<std::string> names;
    for (const auto& representation : static_cast<Item&>(item).entry.representations)
        names.push_back(representation.first);
    return names;
}

std::optional<Bytes> SimPasteboard::data(PasteboardItem& item, const std::string& type) {
    world_.log.add("dataForType", "pasteboard item", type);
    const auto& representations = static_cast<Item&>(item).entry.representations;
    const auto found = std::ranges::find(representations, type, [](const auto& r) { return r.first; });
    if (found == representations.end()) return std::nullopt;
    return found->second;
}

std::int64_t SimPasteboard::changeCount() {
    world_.log.add("changeCount", "pasteboard");
    return world_.pasteboard.changeCount;
}

std::int64_t SimPasteboard::clearContents() {
    world_.log.add("clearContents", "pasteboard");
    world_.pasteboard.items.clear();
    return ++world_.pasteboard.changeCount;
}

bool SimPasteboard::setString(std::u16string_view text, std::string_view type) {
    world_.log.add("setString", "pasteboard", std::string(type));
    auto& items = world_.pasteboard.items;
    if (items.empty()) items.emplace_back();
    auto& representations = items.front().representations;
    std::erase_if(representations, [&](const auto& r) { return r.first == type; });
    const std::string utf8 = completion::utf16ToUtf8(text);
    representations.emplace_back(std::string(type), Bytes(utf8.begin(), utf8.end()));
    return true;
}

bool SimPasteboard::writeItems(const std::vector<PasteboardItemData>& items) {
    world_.log.add("writeObjects", "pasteboard", std::to_string(items.size()));
    for (const PasteboardItemData& pairs : items) {
        PasteboardEntry& item = world_.pasteboard.items.emplace_back();
        for (const auto& [type, bytes] : pairs) item.representations.emplace_back(type, bytes);
    }
    return true;
}

bool SimScreenCapture::preflightAccess() {
    world_.log.add("CGPreflightScreenCaptureAccess", "screen");
    return world_.screenRecordingAllowed;
}

std::shared_ptr<CapturedImage> SimScreenCapture::windowListImage(Rect rect, std::uint32_t listOption,
                                                                 std::uint32_t windowId, std::uint32_t imageOption) {
    world_.log.add("CGWindowListCreateImage", "screen",
                   spaced(rect.x, rect.y, rect.width, rect.height, listOption, windowId, imageOption));
    // Without the permission the window server leaves every window out.
    const std::optional<CapturedImage>& image =
        world_.screenRecordingAllowed ? world_.screenImage : world_.desktopPicture;
    if (!image) return nullptr;
    return std::make_shared<CapturedImage>(*image);
}

std::optional<std::vector<std::uint8_t>> SimScreenCapture::copyData(CapturedImage& image) {
    world_.log.add("CGDataProviderCopyData", "image");
    return image.data;
}

}  // namespace nudgewise::sim
