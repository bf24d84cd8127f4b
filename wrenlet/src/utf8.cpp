#include "utf8.hpp"

namespace wrenlet::utf8 {
namespace {

bool continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// Length of the longest prefix that could still begin a well-formed sequence;
// lossy() replaces that prefix (at least one byte) with one U+FFFD.
std::size_t ill_formed_length(std::string_view text) noexcept {
    const auto b0 = static_cast<unsigned char>(text[0]);
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 1;
    }
    std::size_t used = 1;
    for (std::size_t i = 1; i <= need && i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (i == 1 ? (b < low || b > high) : !continuation(b)) break;
        ++used;
    }
    return used;
}

}  // namespace

std::size_t sequence_length(std::string_view text) noexcept {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) low = 0xA0;  // no overlong three-byte forms
        if (b0 == 0xED) high = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) low = 0x90;  // no overlong four-byte forms
        if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() <= need) return 0;
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (b1 < low || b1 > high) return 0;
    for (std::size_t i = 2; i <= need; ++i)
        if (!continuation(static_cast<unsigned char>(text[i]))) return 0;
    return need + 1;
}

bool valid(std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t n = sequence_length(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

std::string lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t n = sequence_length(text);
        if (n != 0) {
            out.append(text.substr(0, n));
        } else {
            n = ill_formed_length(text);
            out.append("\xEF\xBF\xBD");
        }
        text.remove_prefix(n);
    }
    return out;
}

}  // namespace wrenlet::utf8
