// A text window read through text markers, and how it is cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/geometry.hpp"

namespace nudgewise {

// The text around the caret (before it, the selection, after it) and the
// selected part of it, in UTF-16 units of `text`.
struct MarkerSelection {
    std::u16string text;
    TextRange selection;
    // Units of the element's text before `text` starts (what the cut dropped).
    std::int64_t windowStart = 0;
    friend bool operator==(const MarkerSelection&, const MarkerSelection&) = default;
};

namespace MarkerSelectionSynthesizer {

// The most UTF-16 units kept on each side of the selection.
inline constexpr std::size_t defaultWindow = 4096;

// At most about `window` units of each side, widened to whole composed
// character sequences, so a cut never splits a surrogate pair or a base
// character from its combining marks (a side can come out a few units longer).
MarkerSelection make(std::u16string_view beforeCaret, std::u16string_view selected, std::u16string_view afterCaret,
                     std::size_t window = defaultWindow);

// The last `limit` units of s, widened; s itself when it is not longer.
std::u16string_view suffix(std::u16string_view s, std::size_t limit);
// The first `limit` units of s, widened; s itself when it is not longer.
std::u16string_view prefix(std::u16string_view s, std::size_t limit);

}  // namespace MarkerSelectionSynthesizer
}  // namespace nudgewise
