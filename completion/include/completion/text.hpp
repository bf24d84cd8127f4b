// The Unicode operations the macOS completion library needs over ICU:
// user-perceived characters (extended grapheme clusters), canonical
// equivalence and the default, locale-independent lower-casing. All texts are
// UTF-16; unpaired surrogates are treated as characters of their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace completion {

struct Utf16Span {
    std::size_t location = 0;
    std::size_t length = 0;
    friend bool operator==(const Utf16Span&, const Utf16Span&) = default;
};

std::size_t graphemeCount(std::u16string_view text);

// The first `count` grapheme clusters of the text (all of it when it has
// fewer).
std::u16string_view graphemePrefix(std::u16string_view text, std::size_t count);

// The span widened to whole grapheme clusters: the start moves back and the
// end forward to the nearest cluster boundary, so that neither a surrogate
// pair nor a base character and its combining marks are split. The span is
// first clamped to the text.
Utf16Span composedCharacterSpan(std::u16string_view text, Utf16Span span);

// Equal after canonical decomposition (two spellings that differ only in
// normalisation are equal).
bool canonicallyEquivalent(std::u16string_view a, std::u16string_view b);

// The Unicode default case mapping to lower case, the same in every locale.
std::u16string lowercased(std::u16string_view text);

}  // namespace completion
