#include "text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace harkwell {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when the first
// byte does not begin one. When 0, *invalid_len is the length of the maximal
// subpart to replace (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t* invalid_len) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t b0 = byte(0);
    *invalid_len = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) return 0;
        const std::uint8_t b = byte(i);
        const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return 0;
        *invalid_len = i + 1;
    }
    return need + 1;
}

// The code point of the valid n-byte sequence at the start of s.
char32_t code_point(std::string_view s, std::size_t n) {
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i])); };
    if (n == 1) return byte(0);
    char32_t cp = byte(0) & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
    return cp;
}

// Characters that end a line or change the order in which a terminal or
// viewer shows what follows: C0 and C1 controls, DEL, the line and paragraph
// separators, and the bidirectional marks, embeddings, overrides and
// isolates.
bool breaks_a_line(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_code_point_escape(std::string& out, char32_t cp) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
}

}  // namespace

namespace {

// bytes with every valid sequence copied; at an invalid one, `replace`
// appends what stands for it and gives how many bytes it stood for.
template <class Replace>
std::string rewrite_invalid(std::string_view bytes, Replace replace) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t invalid = 0;
        const std::size_t n = utf8_sequence(bytes, &invalid);
        if (n > 0) {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            bytes.remove_prefix(replace(out, bytes, invalid));
        }
    }
    return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    return rewrite_invalid(bytes, [](std::string& out, std::string_view, std::size_t invalid) {
        out += "\xEF\xBF\xBD";
        return invalid;
    });
}

std::string utf8_escaped(std::string_view bytes) {
    return rewrite_invalid(bytes, [](std::string& out, std::string_view rest, std::size_t) {
        out += fmt::format("\\x{:02X}", static_cast<std::uint8_t>(rest[0]));
        return std::size_t{1};
    });
}

std::string debug_quoted(std::string_view bytes) {
    std::string out = "\"";
    while (!bytes.empty()) {
        std::size_t invalid = 0;
        const std::size_t n = utf8_sequence(bytes, &invalid);
        if (n == 0) {
            out += fmt::format("\\x{:02X}", static_cast<std::uint8_t>(bytes[0]));
            bytes.remove_prefix(1);
            continue;
        }
        if (n == 1) {
            const char c = bytes[0];
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (breaks_a_line(static_cast<std::uint8_t>(c))) {
                        append_code_point_escape(out, static_cast<std::uint8_t>(c));
                    } else {
                        out += c;
                    }
            }
        } else if (const char32_t cp = code_point(bytes, n); breaks_a_line(cp)) {
            append_code_point_escape(out, cp);
        } else {
            out.append(bytes.substr(0, n));
        }
        bytes.remove_prefix(n);
    }
    out += '"';
    return out;
}

std::string log_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t invalid = 0;
        std::size_t n = utf8_sequence(text, &invalid);
        if (n == 0) {
            // Not UTF-8: passed on as it is, to be shown as the writer's
            // text layer shows it; no byte of it is a control character.
            n = invalid;
            out.append(text.substr(0, n));
        } else if (const char32_t cp = code_point(text, n); cp == '\t' || !breaks_a_line(cp)) {
            out.append(text.substr(0, n));
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else {
            append_code_point_escape(out, cp);
        }
        text.remove_prefix(n);
    }
    return out;
}

std::size_t utf8_prefix_length(std::string_view bytes, std::size_t max_bytes) {
    if (bytes.size() <= max_bytes) return bytes.size();
    std::size_t end = max_bytes;
    // Step back over continuation bytes to the start of the cut sequence.
    while (end > 0 && (static_cast<std::uint8_t>(bytes[end]) & 0xC0) == 0x80) --end;
    return end;
}

}  // namespace harkwell
