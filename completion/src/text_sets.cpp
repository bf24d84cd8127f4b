#include "completion/text_sets.hpp"

#include "completion/utf.hpp"

namespace completion {

bool isNewline(char32_t c) noexcept {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhitespaceOrNewline(char32_t c) noexcept {
    if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    // General category Zs, then Zl and Zp.
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000 || c == 0x2028 || c == 0x2029;
}

std::u16string_view trimmedWhitespaceAndNewlines(std::u16string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const DecodedScalar d = decodeUtf16(text, begin);
        if (!isWhitespaceOrNewline(d.scalar)) break;
        begin += d.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const DecodedScalar d = decodeUtf16Before(text, end);
        if (!isWhitespaceOrNewline(d.scalar)) break;
        end -= d.length;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::u16string_view> splitAtNewlines(std::u16string_view text) {
    // Every member of the newline set lies in the basic plane, so a code-unit
    // scan cannot cut a surrogate pair.
    std::vector<std::u16string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isNewline(text[i])) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace completion
