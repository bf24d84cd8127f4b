#include "marker_selection.hpp"

#include "completion/text.hpp"

namespace nudgewise::MarkerSelectionSynthesizer {
namespace {

std::u16string_view widened(std::u16string_view s, completion::Utf16Span span) {
    const completion::Utf16Span whole = completion::composedCharacterSpan(s, span);
    return s.substr(whole.location, whole.length);
}

}  // namespace

std::u16string_view suffix(std::u16string_view s, std::size_t limit) {
    const std::size_t n = s.size();
    if (limit >= n) return s;
    return widened(s, {n - limit, limit});
}

std::u16string_view prefix(std::u16string_view s, std::size_t limit) {
    if (limit >= s.size()) return s;
    return widened(s, {0, limit});
}

MarkerSelection make(std::u16string_view beforeCaret, std::u16string_view selected, std::u16string_view afterCaret,
                     std::size_t window) {
    const std::u16string_view head = suffix(beforeCaret, window);
    const std::u16string_view tail = prefix(afterCaret, window);
    MarkerSelection result;
    result.text.reserve(head.size() + selected.size() + tail.size());
    result.text.append(head).append(selected).append(tail);
    result.selection = {static_cast<std::int64_t>(head.size()), static_cast<std::int64_t>(selected.size())};
    result.windowStart = static_cast<std::int64_t>(beforeCaret.size() - head.size());
    return result;
}

}  // namespace nudgewise::MarkerSelectionSynthesizer
