#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wrenlet/timestamps.hpp"

namespace wrenlet {
namespace {

using ::testing::ElementsAreArray;

const std::string M = "\xE2\x96\x81";  // the table's word marker U+2581

std::vector<TimedToken> texts_only(const std::vector<std::string>& texts) {
    std::vector<TimedToken> items;
    float t = 0;
    for (const auto& text : texts) {
        items.push_back({text, t, t + 1});
        t += 1;
    }
    return items;
}

std::vector<std::string> texts_of(const std::vector<TimedToken>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.text);
    return out;
}

TEST(DecodeWithTimestamps, PiecesAndTimes) {
    struct Case {
        const char* name;
        std::vector<std::string> table;
        std::vector<std::uint64_t> ids, frames, durations;
        std::vector<TimedToken> expected;
    };
    const Case cases[] = {
        {"Hello, world.", {M + "Hello", ",", M + "world", "."}, {0, 1, 2, 3}, {0, 5, 6, 12}, {2, 1, 3, 1},
         {{" Hello", 0.0f, 0.16f}, {",", 0.4f, 0.48f}, {" world", 0.48f, 0.72f}, {".", 0.96f, 1.04f}}},
        {"duration 0 ends where it starts", {M + "a"}, {0}, {7}, {0}, {{" a", 0.56f, 0.56f}}},
        {"unk kept, other angle-bracket pieces dropped", {"<unk>", "<blk>", "<pad>", "<>", "<", "x"},
         {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 1},
         {{"<unk>", 0.0f, 0.08f}, {"<", 0.32f, 0.4f}, {"x", 0.4f, 0.48f}}},
        {"ids past the table skipped", {"a", "b"}, {2, 1, 99, 0}, {0, 1, 2, 3}, {1, 1, 1, 1},
         {{"b", 0.08f, 0.16f}, {"a", 0.24f, 0.32f}}},
        {"times past 32 bits of samples", {"a"}, {0}, {5000000}, {1}, {{"a", 400000.0f, 400000.0625f}}},
    };
    for (const Case& c : cases) {
        const Vocabulary vocab{c.table};
        const auto items = decode_with_timestamps(vocab, c.ids, c.frames, c.durations, 160, 16000);
        EXPECT_THAT(items, ElementsAreArray(c.expected)) << c.name;
    }
}

TEST(DecodeWithTimestamps, DigitSpacing) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // decoded in order
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"after a word", {M + "in", "2", "0", "2", "4"}, {" in", " 2", "0", "2", "4"}},
        {"after the single letter a", {M + "a", "5"}, {" a", " 5"}},
        {"not after another single letter", {M + "x", "5"}, {" x", "5"}},
        {"not after a capital A", {M + "A", "5"}, {" A", "5"}},
        {"not at the start", {"5", "6"}, {"5", "6"}},
        {"not when the piece has its own space", {M + "in", M + "5"}, {" in", " 5"}},
        {"not for mixed pieces", {M + "in", "5x"}, {" in", "5x"}},
        {"letters above U+00A9 with the Alphabetic property", {M + "n\xC3\xA9", "5"}, {" n\xC3\xA9", " 5"}},
        {"U+00AA counts as a letter", {M + "x\xC2\xAA", "5"}, {" x\xC2\xAA", " 5"}},
        {"U+00A9 does not", {M + "x\xC2\xA9", "5"}, {" x\xC2\xA9", "5"}},
        {"ideographs are letters", {M + "\xE6\x97\xA5\xE6\x9C\xAC", "5"}, {" \xE6\x97\xA5\xE6\x9C\xAC", " 5"}},
        {"dropped pieces add no text", {M + "in", "<blk>", "5"}, {" in", " 5"}},
        {"an empty piece counts as digits", {M + "in", ""}, {" in", " "}},
    };
    for (const Case& c : cases) {
        const Vocabulary vocab{c.pieces};
        std::vector<std::uint64_t> ids, frames, durations;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            ids.push_back(i);
            frames.push_back(i);
            durations.push_back(1);
        }
        const auto items = decode_with_timestamps(vocab, ids, frames, durations, 160, 16000);
        EXPECT_THAT(texts_of(items), ElementsAreArray(c.expected)) << c.name;
    }
}

TEST(GroupIntoWords, Rules) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // piece i spans i .. i + 1
        std::vector<TimedToken> expected;
    };
    const Case cases[] = {
        {"apostrophe joins", {" don", "'", "t"}, {{"don't", 0, 3}}},
        {"hyphen joins", {" well", "-", "known"}, {{"well-known", 0, 3}}},
        {"punctuation stands alone", {" a", "!", "?", " b"}, {{"a", 0, 1}, {"!", 1, 2}, {"?", 2, 3}, {"b", 3, 4}}},
        {"a marked apostrophe or dash still joins", {" a", " 'b", " -c"}, {{"a'b-c", 0, 3}}},
        {"raw word markers count as markers", {M + "a", M + "b"}, {{"a", 0, 1}, {"b", 1, 2}}},
        {"a first piece without a marker opens a word", {"he", "llo", " you"}, {{"hello", 0, 2}, {"you", 2, 3}}},
        {"white space closes the word", {" a", " ", "\xC2\xA0", "b"}, {{"a", 0, 1}, {"b", 3, 4}}},
        {"white space at the ends", {" ", "", " a", "\xE3\x80\x80"}, {{"a", 2, 3}}},
        {"zero-width space is not white space", {" a", "\xE2\x80\x8B"}, {{"a\xE2\x80\x8B", 0, 2}}},
        {"letters continue a punctuation word", {" a", ".", "c"}, {{"a", 0, 1}, {".c", 1, 3}}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases)
        EXPECT_THAT(group_into_words(texts_only(c.pieces)), ElementsAreArray(c.expected)) << c.name;
}

TEST(GroupIntoWords, HelloWorldTimes) {
    const std::vector<TimedToken> tokens{
        {" Hello", 0.0f, 0.16f}, {",", 0.4f, 0.48f}, {" world", 0.48f, 0.72f}, {".", 0.96f, 1.04f}};
    EXPECT_THAT(group_into_words(tokens),
                ElementsAreArray(std::vector<TimedToken>{
                    {"Hello", 0.0f, 0.16f}, {",", 0.4f, 0.48f}, {"world", 0.48f, 0.72f}, {".", 0.96f, 1.04f}}));
}

TEST(JoinSentence, SpacesAndSpan) {
    EXPECT_EQ(join_sentence({}), std::nullopt);
    EXPECT_EQ(join_sentence({{"", 1, 2}}), std::nullopt);
    EXPECT_EQ(join_sentence({{"Hello", 0, 1}, {",", 1, 2}, {"world", 2, 3}, {".", 3, 4}}),
              (TimedToken{"Hello, world.", 0, 4}));
    EXPECT_EQ(join_sentence({{"a", 0, 1}, {"!?", 1, 2}, {")", 2, 3}, {"'", 3, 4}}), (TimedToken{"a !?) '", 0, 4}));
}

TEST(ProcessTimestamps, Modes) {
    const auto tokens = texts_only({" Hi", " there", ".", " It", " is", " 3.5", " now", "?", " Ok"});
    EXPECT_EQ(process_timestamps(tokens, TimestampMode::Tokens), tokens);
    EXPECT_THAT(texts_of(process_timestamps(tokens, TimestampMode::Words)),
                ElementsAreArray({"Hi", "there", ".", "It", "is", "3.5", "now", "?", "Ok"}));
    EXPECT_THAT(process_timestamps(tokens, TimestampMode::Sentences),
                ElementsAreArray(std::vector<TimedToken>{{"Hi there.", 0, 3}, {"It is 3.5", 3, 6}, {"now?", 6, 8},
                                                         {"Ok", 8, 9}}));
    EXPECT_TRUE(process_timestamps({}, TimestampMode::Sentences).empty());
    EXPECT_TRUE(process_timestamps({}, TimestampMode::Words).empty());
}

TEST(RebuildText, Modes) {
    struct Case {
        const char* name;
        std::vector<std::string> items;
        TimestampMode mode;
        std::string expected;
    };
    const Case cases[] = {
        {"tokens concatenated and trimmed", {" Hello", ",", " world", ".", " "}, TimestampMode::Tokens,
         "Hello, world."},
        {"tokens trimmed of Unicode white space", {"\xE3\x80\x80" "a", " b\xC2\xA0"}, TimestampMode::Tokens, "a b"},
        {"words without space before punctuation", {"Hello", ",", "world", "."}, TimestampMode::Words,
         "Hello, world."},
        {"words: only single punctuation characters attach", {"a", "!?", "'", ")"}, TimestampMode::Words,
         "a !? ')"},
        {"words are not trimmed", {" a", "b "}, TimestampMode::Words, " a b "},
        {"sentences joined by one space", {"Hi there.", ",", "Ok"}, TimestampMode::Sentences, "Hi there. , Ok"},
        {"nothing", {}, TimestampMode::Words, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(rebuild_text(texts_only(c.items), c.mode), c.expected) << c.name;
}

}  // namespace
}  // namespace wrenlet
