#include "wrenlet/timestamps.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <string_view>

namespace wrenlet {
namespace {

// U+2581 LOWER ONE EIGHTH BLOCK, the word marker of the token table.
constexpr std::string_view kWordMarker = "\xE2\x96\x81";

// Pieces that sit against the word before them when words are joined.
bool is_join_punctuation(std::string_view text) {
    return text.size() == 1 && std::string_view("!),.:;?").find(text[0]) != std::string_view::npos;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(UChar32 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Printable ASCII that is neither a letter, a digit nor the space.
bool is_ascii_punctuation(char c) {
    return c > ' ' && c < 0x7F && !is_ascii_digit(c) && !is_ascii_letter(static_cast<unsigned char>(c));
}

bool is_letter(UChar32 c) { return is_ascii_letter(c) || (c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)); }

// Ill-formed bytes decode as a negative value, which no property test accepts.
UChar32 previous_code_point(std::string_view text, std::int32_t& end) {
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, end, c);
    return c;
}

bool only_white_space(std::string_view text) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
    }
    return true;
}

// Whether the running text ends with two or more letters, or with the single
// letter "a": the cases where a digit piece is a new word ("in 2024", "a 5").
bool ends_with_word(std::string_view text) {
    auto end = static_cast<std::int32_t>(text.size());
    std::size_t run = 0;
    UChar32 last = 0;
    while (end > 0 && run < 2) {
        const UChar32 c = previous_code_point(text, end);
        if (!is_letter(c)) break;
        if (run == 0) last = c;
        ++run;
    }
    return run >= 2 || (run == 1 && last == 'a');
}

std::string replace_markers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, kWordMarker.size()) == kWordMarker) {
            out.push_back(' ');
            i += kWordMarker.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

bool is_special(std::string_view stored) {
    return !stored.empty() && stored.front() == '<' && stored.back() == '>' && stored != "<unk>";
}

float seconds(std::uint64_t frame, std::uint64_t hop, std::uint64_t rate) {
    // Unsigned 64-bit product first, then 32-bit floats.
    const std::uint64_t samples = frame * hop * kEncoderSubsampling;
    return static_cast<float>(samples) / static_cast<float>(rate);
}

std::string_view trim_white_space(std::string_view text) {
    std::int32_t begin = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), next, length, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t prev = end;
        const UChar32 c = previous_code_point(text, prev);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

std::vector<TimedToken> decode_with_timestamps(const Vocabulary& vocab, std::span<const std::uint64_t> ids,
                                               std::span<const std::uint64_t> frames,
                                               std::span<const std::uint64_t> durations, std::uint64_t hop_length,
                                               std::uint64_t sample_rate) {
    const std::size_t count = std::min({ids.size(), frames.size(), durations.size()});
    std::vector<TimedToken> tokens;
    tokens.reserve(count);
    std::string running;
    for (std::size_t i = 0; i < count; ++i) {
        if (ids[i] >= vocab.tokens.size()) continue;
        const std::string& stored = vocab.tokens[ids[i]];
        std::string piece = replace_markers(stored);

        const bool all_digits = std::all_of(piece.begin(), piece.end(), is_ascii_digit);
        if (!running.empty() && (piece.empty() || piece.front() != ' ') && all_digits && ends_with_word(running))
            piece.insert(piece.begin(), ' ');

        if (is_special(stored)) continue;
        running += piece;
        const float start = seconds(frames[i], hop_length, sample_rate);
        const float end = seconds(frames[i] + durations[i], hop_length, sample_rate);
        tokens.push_back({std::move(piece), start, end});
    }
    return tokens;
}

std::vector<TimedToken> group_into_words(const std::vector<TimedToken>& tokens) {
    std::vector<TimedToken> words;
    TimedToken current;
    const auto close = [&](float end) {
        current.end = end;
        words.push_back(current);
        current.text.clear();
    };

    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (only_white_space(tokens[i].text)) {
            if (!current.text.empty()) close(tokens[i - 1].end);
            while (i + 1 < tokens.size() && only_white_space(tokens[i + 1].text)) ++i;
            continue;
        }
        const std::string_view text = tokens[i].text;
        const bool marker = text.front() == ' ' || text.starts_with(kWordMarker);
        std::string_view stripped = text;
        while (stripped.starts_with(kWordMarker)) stripped.remove_prefix(kWordMarker.size());
        while (stripped.starts_with(' ')) stripped.remove_prefix(1);
        const bool apostrophe = stripped.starts_with('\'');
        const bool dash = stripped.starts_with('-');
        const bool punctuation = std::all_of(text.begin(), text.end(), is_ascii_punctuation);

        const bool continues = i != 0 && (marker ? (apostrophe || dash) : (!punctuation || apostrophe || dash));
        if (continues) {
            if (current.text.empty()) current.start = tokens[i].start;
            current.text += stripped;
        } else {
            if (!current.text.empty()) close(tokens[i - 1].end);
            current.start = tokens[i].start;
            current.text.assign(stripped);
        }
    }
    if (!current.text.empty()) close(tokens.back().end);
    return words;
}

std::optional<TimedToken> join_sentence(const std::vector<TimedToken>& words) {
    if (words.empty()) return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i != 0 && !is_join_punctuation(words[i].text)) text.push_back(' ');
        text += words[i].text;
    }
    if (text.empty()) return std::nullopt;
    return TimedToken{std::move(text), words.front().start, words.back().end};
}

std::vector<TimedToken> process_timestamps(const std::vector<TimedToken>& tokens, TimestampMode mode) {
    switch (mode) {
    case TimestampMode::Tokens: return tokens;
    case TimestampMode::Words: return group_into_words(tokens);
    case TimestampMode::Sentences: break;
    }
    std::vector<TimedToken> sentences;
    std::vector<TimedToken> current;
    for (TimedToken& word : group_into_words(tokens)) {
        const bool ends_sentence = word.text.find_first_of(".?!") != std::string::npos;
        current.push_back(std::move(word));
        if (ends_sentence) {
            if (auto sentence = join_sentence(current)) sentences.push_back(std::move(*sentence));
            current.clear();
        }
    }
    if (auto sentence = join_sentence(current)) sentences.push_back(std::move(*sentence));
    return sentences;
}

std::string rebuild_text(const std::vector<TimedToken>& items, TimestampMode mode) {
    std::string text;
    switch (mode) {
    case TimestampMode::Tokens:
        for (const TimedToken& item : items) text += item.text;
        return std::string(trim_white_space(text));
    case TimestampMode::Words:
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i != 0 && !is_join_punctuation(items[i].text)) text.push_back(' ');
            text += items[i].text;
        }
        return text;
    case TimestampMode::Sentences:
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i != 0) text.push_back(' ');
            text += items[i].text;
        }
        return text;
    }
    return text;
}

}  // namespace wrenlet
