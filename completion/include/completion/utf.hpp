// UTF-8 and UTF-16 as the completion modules meet them: host strings arrive as
// UTF-8 that may be ill-formed, platform strings are UTF-16 that may hold
// unpaired surrogates, and every text offset of the modules counts UTF-16 code
// units. Nothing here needs ICU, so the Windows cross build can use it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace completion {

inline constexpr char32_t replacementCharacter = U'\uFFFD';

// One scalar read from a string and the number of code units it took.
struct DecodedScalar {
    char32_t scalar;
    std::size_t length;
};

// The scalar at the start of a non-empty UTF-8 text. An ill-formed start
// gives U+FFFD for its maximal subpart (the longest prefix that could still
// begin a well-formed sequence, at least one byte), so that decoding a whole
// text replaces each ill-formed part with exactly one U+FFFD.
DecodedScalar decodeUtf8(std::string_view text) noexcept;

// The scalar at `index` of a UTF-16 text (index < size); an unpaired
// surrogate gives U+FFFD with length 1.
DecodedScalar decodeUtf16(std::u16string_view text, std::size_t index) noexcept;

// The scalar that ends just before `end` (0 < end <= size), for walks from the
// end of a text; an unpaired surrogate gives U+FFFD with length 1.
DecodedScalar decodeUtf16Before(std::u16string_view text, std::size_t end) noexcept;

constexpr bool isHighSurrogate(char16_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool isLowSurrogate(char16_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

void appendUtf8(std::string& out, char32_t scalar);
void appendUtf16(std::u16string& out, char32_t scalar);

std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

// The text with every ill-formed part replaced by U+FFFD.
std::string sanitizedUtf8(std::string_view text);

}  // namespace completion
