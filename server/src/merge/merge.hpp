// Speaker-labelled segments from a transcript and a diarization of the same
// audio: every word gets a speaker by time overlap, and every transcript
// segment is cut into runs of one speaker. Pure computation, no failures.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diarizer/engine.hpp"
#include "transcriber/engine.hpp"

namespace harkwell {

using SpeakerIndex = decltype(DiarizationSegment::speaker);

// Speaker index to display number: its 1-based position among the distinct
// indices in ascending order.
using SpeakerNumbers = std::map<SpeakerIndex, std::size_t>;

struct MergedSegment {
    std::string text;      // the run's words joined as the transcript joins them
    double start = 0.0;    // the run's first word's start, seconds
    double end = 0.0;      // the run's last word's end, seconds
    std::string speaker;   // "Speaker {n}" or "Speaker ?"
    std::vector<Word> words;
};

// {"text","start","end","speaker","words"}; "words" left out when empty.
nlohmann::ordered_json to_json(const MergedSegment& segment);

SpeakerNumbers number_speakers(const std::vector<DiarizationSegment>& diarization);

// Total overlap in seconds of [start, end] with each speaker's segments; a
// speaker appears only when it overlaps by a positive amount.
std::map<SpeakerIndex, double> accumulate_speaker_overlap(const std::vector<DiarizationSegment>& diarization,
                                                          double start, double end);

// One optional speaker per word. running_speaker is the speaker last chosen by
// overlap; it is read and updated, and carries over to the next segment.
std::vector<std::optional<SpeakerIndex>> assign_word_speakers(const std::vector<Word>& words,
                                                              const std::vector<DiarizationSegment>& diarization,
                                                              std::optional<SpeakerIndex>& running_speaker);

// The runs of one transcript segment, in word order; none for a segment
// without words. With word_detail off each run carries one word spanning it.
std::vector<MergedSegment> merge_segment(const TranscriptSegment& segment,
                                         const std::vector<DiarizationSegment>& diarization,
                                         const SpeakerNumbers& numbers, bool word_detail,
                                         std::optional<SpeakerIndex>& running_speaker);

std::vector<MergedSegment> merge_transcript(const std::vector<TranscriptSegment>& segments,
                                            const std::vector<DiarizationSegment>& diarization,
                                            const SpeakerNumbers& numbers, bool word_detail);

}  // namespace harkwell
