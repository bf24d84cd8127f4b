// Turning per-frame speaker probabilities into speaker segments.
#pragma once

#include <cstdint>
#include <vector>

#include "wrenlet/audio.hpp"

namespace wrenlet {

// Segment post-processing settings of the diarizer.
struct PostProcessingConfig {
    std::uint64_t median_window;  // feature frames; 0 or 1: no median filter
    float onset;                  // probability that starts a run (strictly above)
    float offset;                 // probability that ends a run (strictly below)
    float pad_onset;              // seconds added before a run
    float pad_offset;             // seconds added after a run
    float min_duration_on;        // seconds; shorter runs are dropped
    float min_duration_off;       // seconds; shorter gaps are merged
};

// One speaker's turn: samples [start, end) at 16 kHz.
struct SpeakerSegment {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t speaker;  // 0 to 7, the probability column

    friend bool operator==(const SpeakerSegment&, const SpeakerSegment&) = default;
};

// probabilities: T rows of 10 ms x at least 8 speaker columns (only 0..7 are
// used; with fewer the result is empty). n_samples: mono samples of the
// audio; every segment ends at or before it. Segments come sorted by start,
// then speaker.
std::vector<SpeakerSegment> post_process(const PostProcessingConfig& config, const Matrix& probabilities,
                                         std::uint64_t n_samples);

}  // namespace wrenlet
