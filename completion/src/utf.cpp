#include "completion/utf.hpp"

namespace completion {
namespace {

constexpr bool continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

template <typename Out, typename Append>
Out transcodeUtf8(std::string_view text, Append append) {
    Out out;
    out.reserve(text.size());
    while (!text.empty()) {
        const DecodedScalar d = decodeUtf8(text);
        append(out, d.scalar);
        text.remove_prefix(d.length);
    }
    return out;
}

}  // namespace

DecodedScalar decodeUtf8(std::string_view text) noexcept {
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need = 0;
    char32_t scalar = 0;
    // The bounds of the second byte exclude overlong forms, surrogates and
    // values above U+10FFFF, so a sequence that passes is well formed.
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        scalar = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        scalar = b0 & 0x0F;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        scalar = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return {replacementCharacter, 1};
    }
    std::size_t used = 1;
    for (; used <= need; ++used) {
        if (used >= text.size()) return {replacementCharacter, used};
        const auto b = static_cast<unsigned char>(text[used]);
        const bool fits = used == 1 ? (b >= low && b <= high) : continuation(b);
        if (!fits) return {replacementCharacter, used};
        scalar = (scalar << 6) | (b & 0x3F);
    }
    return {scalar, used};
}

DecodedScalar decodeUtf16(std::u16string_view text, std::size_t index) noexcept {
    const char16_t unit = text[index];
    if (isHighSurrogate(unit) && index + 1 < text.size() && isLowSurrogate(text[index + 1])) {
        return {0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[index + 1]) - 0xDC00), 2};
    }
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) return {replacementCharacter, 1};
    return {unit, 1};
}

DecodedScalar decodeUtf16Before(std::u16string_view text, std::size_t end) noexcept {
    const char16_t unit = text[end - 1];
    if (isLowSurrogate(unit) && end >= 2 && isHighSurrogate(text[end - 2])) return decodeUtf16(text, end - 2);
    return decodeUtf16(text.substr(0, end), end - 1);
}

void appendUtf8(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
}

void appendUtf16(std::u16string& out, char32_t scalar) {
    if (scalar < 0x10000) {
        out += static_cast<char16_t>(scalar);
    } else {
        scalar -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (scalar >> 10));
        out += static_cast<char16_t>(0xDC00 + (scalar & 0x3FF));
    }
}

std::u16string utf8ToUtf16(std::string_view text) { return transcodeUtf8<std::u16string>(text, appendUtf16); }

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const DecodedScalar d = decodeUtf16(text, i);
        appendUtf8(out, d.scalar);
        i += d.length;
    }
    return out;
}

// A well-formed sequence encodes back to the same bytes.
std::string sanitizedUtf8(std::string_view text) { return transcodeUtf8<std::string>(text, appendUtf8); }

}  // namespace completion
