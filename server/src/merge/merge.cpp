#include "merge/merge.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace harkwell {
namespace {

bool ascii_punctuation(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// Empty and punctuation-only words carry no timing of their own worth
// trusting; they follow the running speaker.
bool follows_running_speaker(const std::string& word) {
    return std::all_of(word.begin(), word.end(), ascii_punctuation);
}

// Keeping the running speaker while it holds at least this share of the best
// overlap stops labels flickering at turn edges.
constexpr double keep_share = 0.5;

std::string speaker_label(const std::optional<SpeakerIndex>& speaker, const SpeakerNumbers& numbers) {
    if (speaker) {
        if (auto it = numbers.find(*speaker); it != numbers.end()) return fmt::format("Speaker {}", it->second);
    }
    return "Speaker ?";
}

}  // namespace

nlohmann::ordered_json to_json(const MergedSegment& segment) {
    nlohmann::ordered_json json;
    json["text"] = segment.text;
    json["start"] = segment.start;
    json["end"] = segment.end;
    json["speaker"] = segment.speaker;
    if (!segment.words.empty()) {
        auto& words = json["words"] = nlohmann::ordered_json::array();
        for (const Word& word : segment.words) words.push_back(to_json(word));
    }
    return json;
}

SpeakerNumbers number_speakers(const std::vector<DiarizationSegment>& diarization) {
    std::set<SpeakerIndex> ids;
    for (const auto& segment : diarization) ids.insert(segment.speaker);
    SpeakerNumbers numbers;
    std::size_t position = 0;
    for (SpeakerIndex id : ids) numbers.emplace(id, ++position);
    return numbers;
}

std::map<SpeakerIndex, double> accumulate_speaker_overlap(const std::vector<DiarizationSegment>& diarization,
                                                          double start, double end) {
    std::map<SpeakerIndex, double> overlap;
    for (const auto& segment : diarization) {
        const double o = std::max(std::min(end, segment.end) - std::max(start, segment.start), 0.0);
        if (o > 0.0) overlap[segment.speaker] += o;
    }
    return overlap;
}

std::vector<std::optional<SpeakerIndex>> assign_word_speakers(const std::vector<Word>& words,
                                                              const std::vector<DiarizationSegment>& diarization,
                                                              std::optional<SpeakerIndex>& running_speaker) {
    std::vector<std::optional<SpeakerIndex>> speakers;
    speakers.reserve(words.size());
    for (const Word& word : words) {
        if (follows_running_speaker(word.word)) {
            speakers.push_back(running_speaker);
            continue;
        }
        const auto overlap = accumulate_speaker_overlap(diarization, word.start, word.end);
        if (overlap.empty()) {
            speakers.push_back(running_speaker);
            continue;
        }
        // The map is ordered by index and only a strictly larger overlap
        // replaces the best, so a tie goes to the lowest index.
        auto best = overlap.begin();
        for (auto it = overlap.begin(); it != overlap.end(); ++it)
            if (it->second > best->second) best = it;
        SpeakerIndex chosen = best->first;
        if (running_speaker) {
            const auto held = overlap.find(*running_speaker);
            const double p = held == overlap.end() ? 0.0 : held->second;
            if (p >= keep_share * best->second) chosen = *running_speaker;
        }
        running_speaker = chosen;
        speakers.push_back(chosen);
    }
    return speakers;
}

std::vector<MergedSegment> merge_segment(const TranscriptSegment& segment,
                                         const std::vector<DiarizationSegment>& diarization,
                                         const SpeakerNumbers& numbers, bool word_detail,
                                         std::optional<SpeakerIndex>& running_speaker) {
    const std::vector<Word>& words = segment.words;
    std::vector<MergedSegment> out;
    if (words.empty()) return out;

    auto speakers = assign_word_speakers(words, diarization, running_speaker);
    // Words before the request's first overlap have no speaker yet; they take
    // the next word's, but never one from another segment.
    for (std::size_t i = speakers.size() - 1; i-- > 0;)
        if (!speakers[i]) speakers[i] = speakers[i + 1];

    std::size_t run_begin = 0;
    while (run_begin < words.size()) {
        std::size_t run_end = run_begin + 1;
        while (run_end < words.size() && speakers[run_end] == speakers[run_begin]) ++run_end;
        std::vector<Word> run(words.begin() + static_cast<std::ptrdiff_t>(run_begin),
                              words.begin() + static_cast<std::ptrdiff_t>(run_end));
        MergedSegment merged;
        merged.text = join_word_texts(run);
        merged.start = run.front().start;
        merged.end = run.back().end;
        merged.speaker = speaker_label(speakers[run_begin], numbers);
        if (word_detail)
            merged.words = std::move(run);
        else
            merged.words.push_back(Word{merged.text, merged.start, merged.end});
        out.push_back(std::move(merged));
        run_begin = run_end;
    }
    return out;
}

std::vector<MergedSegment> merge_transcript(const std::vector<TranscriptSegment>& segments,
                                            const std::vector<DiarizationSegment>& diarization,
                                            const SpeakerNumbers& numbers, bool word_detail) {
    std::optional<SpeakerIndex> running_speaker;
    std::vector<MergedSegment> out;
    for (const auto& segment : segments) {
        auto merged = merge_segment(segment, diarization, numbers, word_detail, running_speaker);
        std::move(merged.begin(), merged.end(), std::back_inserter(out));
    }
    return out;
}

}  // namespace harkwell
