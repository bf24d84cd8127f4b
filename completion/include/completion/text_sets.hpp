// The white-space and newline sets of the platform's text handling, as
// predicates over scalars and the two operations the modules build on them.
#pragma once

#include <string_view>
#include <vector>

namespace completion {

// U+000A to U+000D, U+0085, U+2028 and U+2029.
bool isNewline(char32_t scalar) noexcept;

// The space separators (general category Zs), the line and paragraph
// separators, U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t scalar) noexcept;

// The text without leading and trailing white space and newlines; unpaired
// surrogates count as other characters.
std::u16string_view trimmedWhitespaceAndNewlines(std::u16string_view text) noexcept;

// The pieces between newline characters; every newline character is one
// separator, so "a\r\nb" gives "a", "", "b" and a text ending in a newline
// ends in an empty piece. An empty text gives one empty piece.
std::vector<std::u16string_view> splitAtNewlines(std::u16string_view text);

}  // namespace completion
