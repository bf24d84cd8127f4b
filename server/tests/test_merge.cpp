#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "merge/merge.hpp"

namespace harkwell {
namespace {

Word w(std::string text, double start, double end) {
    Word word;
    word.word = std::move(text);
    word.start = start;
    word.end = end;
    return word;
}

DiarizationSegment d(double start, double end, SpeakerIndex speaker) {
    DiarizationSegment segment;
    segment.start = start;
    segment.end = end;
    segment.speaker = speaker;
    return segment;
}

TranscriptSegment seg(std::vector<Word> words) {
    TranscriptSegment segment;
    segment.text = join_word_texts(words);
    segment.start = words.empty() ? 0.0 : words.front().start;
    segment.end = words.empty() ? 0.0 : words.back().end;
    segment.words = std::move(words);
    return segment;
}

// A merged segment as "Speaker n|text|start|end".
std::string show(const MergedSegment& m) {
    return m.speaker + "|" + m.text + "|" + std::to_string(m.start) + "|" + std::to_string(m.end);
}

std::vector<std::string> show(const std::vector<MergedSegment>& merged) {
    std::vector<std::string> out;
    for (const auto& m : merged) out.push_back(show(m));
    return out;
}

TEST(Merge, NumbersSpeakersInAscendingOrder) {
    EXPECT_EQ(number_speakers({}), SpeakerNumbers{});
    EXPECT_EQ(number_speakers({d(0, 1, 5), d(1, 2, 0), d(2, 3, 2), d(3, 4, 0)}),
              (SpeakerNumbers{{0, 1}, {2, 2}, {5, 3}}));
}

TEST(Merge, OverlapSumsPerSpeaker) {
    const std::vector<DiarizationSegment> diarization = {d(0.0, 1.2, 0), d(1.5, 1.8, 0), d(1.8, 3.0, 3),
                                                         d(2.5, 2.6, 1)};
    const auto overlap = accumulate_speaker_overlap(diarization, 1.0, 2.0);
    ASSERT_EQ(overlap.size(), 2u);
    EXPECT_NEAR(overlap.at(0), 0.2 + 0.3, 1e-12);
    EXPECT_NEAR(overlap.at(3), 0.2, 1e-12);
    EXPECT_TRUE(accumulate_speaker_overlap(diarization, 4.0, 5.0).empty());
    EXPECT_TRUE(accumulate_speaker_overlap(diarization, 1.2, 1.5).empty()) << "touching is no overlap";
    EXPECT_TRUE(accumulate_speaker_overlap(diarization, 0.5, 0.5).empty()) << "a zero-length word";
}

TEST(Merge, WordSpeakerByOverlapAndRunningSpeaker) {
    struct Case {
        const char* name;
        std::vector<DiarizationSegment> diarization;
        std::optional<SpeakerIndex> running;
        Word word;
        std::optional<SpeakerIndex> expected;
        std::optional<SpeakerIndex> running_after;
    };
    const Case cases[] = {
        {"0.3 against 0.7: below half, the best wins", {d(0.0, 1.3, 0), d(1.3, 2.0, 1)}, 0, w("word", 1.0, 2.0), 1,
         1},
        {"0.4 against 0.6: at least half, the running speaker stays", {d(0.0, 1.4, 0), d(1.4, 2.0, 1)}, 0,
         w("word", 1.0, 2.0), 0, 0},
        {"exactly half keeps the running speaker", {d(0.0, 1.25, 0), d(1.25, 1.75, 1)}, 0, w("word", 1.0, 1.75), 0,
         0},
        {"no running speaker: the best", {d(0.0, 1.4, 0), d(1.4, 2.0, 1)}, std::nullopt, w("word", 1.0, 2.0), 1, 1},
        {"running speaker not overlapping", {d(0.0, 2.0, 1)}, 3, w("word", 1.0, 2.0), 1, 1},
        {"tie goes to the lowest index", {d(1.0, 1.5, 4), d(1.5, 2.0, 2)}, std::nullopt, w("word", 1.0, 2.0), 2, 2},
        {"two segments of one speaker add up", {d(1.0, 1.3, 0), d(1.3, 1.6, 1), d(1.6, 1.9, 0)}, std::nullopt,
         w("word", 1.0, 1.9), 0, 0},
        {"a comma takes the running speaker", {d(0.0, 2.0, 1)}, 0, w(",", 1.0, 2.0), 0, 0},
        {"three full stops take the running speaker", {d(0.0, 2.0, 1)}, 0, w("...", 1.0, 2.0), 0, 0},
        {"an empty word takes the running speaker", {d(0.0, 2.0, 1)}, 0, w("", 1.0, 2.0), 0, 0},
        {"a zero-length word takes the running speaker", {d(0.0, 2.0, 1)}, 0, w("word", 1.5, 1.5), 0, 0},
        {"a word in a gap takes the running speaker", {d(0.0, 1.0, 1), d(2.0, 3.0, 1)}, 0, w("word", 1.2, 1.8), 0,
         0},
        {"nothing known stays unknown", {}, std::nullopt, w("word", 1.0, 2.0), std::nullopt, std::nullopt},
        {"a digit is not punctuation", {d(0.0, 2.0, 1)}, 0, w("7", 1.0, 2.0), 1, 1},
        {"a non-ASCII mark is not punctuation", {d(0.0, 2.0, 1)}, 0, w("\xC2\xBF", 1.0, 2.0), 1, 1},
    };
    for (const auto& c : cases) {
        std::optional<SpeakerIndex> running = c.running;
        const auto speakers = assign_word_speakers({c.word}, c.diarization, running);
        ASSERT_EQ(speakers.size(), 1u) << c.name;
        EXPECT_EQ(speakers[0], c.expected) << c.name;
        EXPECT_EQ(running, c.running_after) << c.name;
    }
}

TEST(Merge, TranscriptsIntoSpeakerRuns) {
    struct Case {
        const char* name;
        std::vector<TranscriptSegment> transcript;
        std::vector<DiarizationSegment> diarization;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no diarization: one unknown segment per transcript segment",
         {seg({w("Hello", 0.0, 0.5), w("there.", 0.5, 1.0)}), seg({w("Bye.", 1.2, 1.5)})},
         {},
         {"Speaker ?|Hello there.|0.000000|1.000000", "Speaker ?|Bye.|1.200000|1.500000"}},
        {"speakers 1 and 4 are numbered 1 and 2",
         {seg({w("One", 0.0, 1.0), w("two", 1.0, 2.0)})},
         {d(0.0, 1.0, 1), d(1.0, 2.0, 4)},
         {"Speaker 1|One|0.000000|1.000000", "Speaker 2|two|1.000000|2.000000"}},
        {"alternating speakers make several runs in word order",
         {seg({w("a", 0, 1), w("b", 1, 2), w("c", 2, 3), w("d", 3, 4)})},
         {d(0, 1, 0), d(1, 2, 1), d(2, 3, 1), d(3, 4, 0)},
         {"Speaker 1|a|0.000000|1.000000", "Speaker 2|b c|1.000000|3.000000", "Speaker 1|d|3.000000|4.000000"}},
        {"leading words without overlap take the next word's speaker",
         {seg({w("um", 0.0, 0.4), w(",", 0.4, 0.5), w("yes", 1.0, 1.5), w("no", 2.0, 2.5)})},
         {d(1.0, 1.5, 3), d(2.0, 2.5, 2)},
         {"Speaker 2|um, yes|0.000000|1.500000", "Speaker 1|no|2.000000|2.500000"}},
        {"filling stays inside its segment",
         {seg({w("early", 0.0, 0.5)}), seg({w("late", 3.0, 3.5)})},
         {d(3.0, 3.5, 0)},
         {"Speaker ?|early|0.000000|0.500000", "Speaker 1|late|3.000000|3.500000"}},
        {"the running speaker crosses segments",
         {seg({w("Hi.", 0.0, 1.0)}), seg({w("...", 1.0, 1.1), w("gap", 1.5, 1.9)})},
         {d(0.0, 1.0, 0), d(1.0, 1.4, 1), d(2.0, 3.0, 1)},
         {"Speaker 1|Hi.|0.000000|1.000000", "Speaker 1|... gap|1.000000|1.900000"}},
        {"a segment without words gives nothing", {seg({})}, {d(0, 1, 0)}, {}},
    };
    for (const auto& c : cases) {
        const auto numbers = number_speakers(c.diarization);
        EXPECT_EQ(show(merge_transcript(c.transcript, c.diarization, numbers, true)), c.expected) << c.name;
    }
}

TEST(Merge, SpeakerWithoutDisplayNumber) {
    std::optional<SpeakerIndex> running;
    const auto merged = merge_segment(seg({w("x", 0, 1)}), {d(0, 1, 6)}, SpeakerNumbers{}, true, running);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].speaker, "Speaker ?");
}

TEST(Merge, WordDetail) {
    const std::vector<TranscriptSegment> transcript = {
        seg({w("Hello", 0.0, 0.5), w(",", 0.5, 0.6), w("world", 0.7, 1.0), w("again", 1.2, 1.9)})};
    const std::vector<DiarizationSegment> diarization = {d(0.0, 1.0, 2), d(1.1, 2.0, 7)};
    const auto numbers = number_speakers(diarization);

    const auto detailed = merge_transcript(transcript, diarization, numbers, true);
    ASSERT_EQ(detailed.size(), 2u);
    ASSERT_EQ(detailed[0].words.size(), 3u);
    EXPECT_EQ(detailed[0].words[1].word, ",");
    EXPECT_EQ(detailed[0].text, "Hello, world");

    const auto plain = merge_transcript(transcript, diarization, numbers, false);
    ASSERT_EQ(plain.size(), 2u);
    for (const auto& m : plain) {
        ASSERT_EQ(m.words.size(), 1u) << m.text;
        EXPECT_EQ(m.words[0].word, m.text);
        EXPECT_EQ(m.words[0].start, m.start);
        EXPECT_EQ(m.words[0].end, m.end);
    }
    EXPECT_EQ(to_json(plain[1]).dump(),
              R"({"text":"again","start":1.2,"end":1.9,"speaker":"Speaker 2","words":[{"word":"again","start":1.2,"end":1.9}]})");
}

}  // namespace
}  // namespace harkwell
