#include <gtest/gtest.h>

#include "text.hpp"

namespace harkwell {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"ascii", "plain", "plain"},
        {"valid multi-byte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {"lone continuation", "a\x80z", "a" + r + "z"},
        {"truncated 3-byte at end", "a\xE2\x82", "a" + r},
        {"truncated 3-byte before ascii", "\xE2\x82z", r + "z"},
        {"overlong", "\xC0\xAF", r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"0xFF", "\xFF\xFE", r + r},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.name;
}

TEST(Utf8Escaped, EscapesEachByteOfAnInvalidSequenceOnly) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"/transcribe?q=1", "/transcribe?q=1"},
        {"/caf\xC3\xA9", "/caf\xC3\xA9"},
        {"/a\xFF" "b", R"(/a\xFFb)"},
        {"/\xE2\x82", R"(/\xE2\x82)"},
        {"/\xC0\xAF", R"(/\xC0\xAF)"},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_escaped(c.in), c.out) << c.out;
}

TEST(DebugQuoted, EscapesLikeADiagnosticForm) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"/tmp/a b.wav", R"("/tmp/a b.wav")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"l1\nl2\tx\r", R"("l1\nl2\tx\r")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"bad\xFF", R"("bad\xFF")"},
        {"it's", R"("it's")"},
        // Line and paragraph separators, bidirectional controls and C1
        // controls are control characters too.
        {"a\u2028b\u2029c", R"("a\u{2028}b\u{2029}c")"},
        {"evil\u202Evaw.exe", R"("evil\u{202e}vaw.exe")"},
        {"\u2066x\u2069\u200F\u061C", R"("\u{2066}x\u{2069}\u{200f}\u{61c}")"},
        {"next\u0085line\u009B", R"("next\u{85}line\u{9b}")"},
        {"\x7F", R"("\u{7f}")"},
        // Neighbours that are ordinary characters stay.
        {"\u00A0\u2027\u202F\u2065\u206A", "\"\u00A0\u2027\u202F\u2065\u206A\""},
    };
    for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.out;
}

// What a log line may carry: as the diagnostic form for control
// characters, except that quotes, backslashes, tabs and bytes that are not
// UTF-8 stay as they are.
TEST(LogEscaped, OnlyWhatBreaksOrReordersALineIsEscaped) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain \"quoted\" \\ text\tand tab", "plain \"quoted\" \\ text\tand tab"},
        {"l1\nl2\r", R"(l1\nl2\r)"},
        {std::string("a\0b\x1b[31m", 8), R"(a\u{0}b\u{1b}[31m)"},
        {"file\u2028name\u202E.wav", R"(file\u{2028}name\u{202e}.wav)"},
        {"c1\u0085\u0080\u009F", R"(c1\u{85}\u{80}\u{9f})"},
        {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},
    };
    for (const Case& c : cases) EXPECT_EQ(log_escaped(c.in), c.out) << c.out;
}

TEST(Utf8PrefixLength, NeverCutsACharacter) {
    const std::string ascii(120, 'a');
    EXPECT_EQ(utf8_prefix_length(ascii, 100), 100u);
    EXPECT_EQ(utf8_prefix_length("short", 100), 5u);
    // A two-byte character over bytes 99 and 100 (counted from 0) is left out whole.
    std::string text = std::string(99, 'a') + "\xC3\xA9" + "tail";
    EXPECT_EQ(utf8_prefix_length(text, 100), 99u);
    // A four-byte character starting at byte 98.
    text = std::string(98, 'a') + "\xF0\x9F\x8E\xB5" + "tail";
    EXPECT_EQ(utf8_prefix_length(text, 100), 98u);
    // A character ending exactly at byte 99 stays.
    text = std::string(98, 'a') + "\xC3\xA9" + "tail";
    EXPECT_EQ(utf8_prefix_length(text, 100), 100u);
}

}  // namespace
}  // namespace harkwell
