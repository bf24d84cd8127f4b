#include "wrenlet/sortformer_postprocess.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wrenlet {
namespace {

constexpr std::size_t kSpeakers = 8;
constexpr float kSampleRate = 16000.0f;
constexpr float kFrameSeconds = 0.01f;
constexpr std::uint64_t kMaxSamples = std::numeric_limits<std::uint64_t>::max();

// A non-negative whole float as a sample count; NaN and negatives give 0, and
// values past the 64-bit range saturate instead of overflowing the cast.
std::uint64_t to_count(float whole) {
    if (!(whole > 0.0f)) return 0;
    if (whole >= 0x1p64f) return kMaxSamples;
    return static_cast<std::uint64_t>(whole);
}

// Seconds to samples, truncated toward zero.
std::uint64_t seconds_truncated(float seconds) {
    return to_count(std::trunc(seconds * kSampleRate));
}

// Seconds to samples, nearest with halves away from zero.
std::uint64_t seconds_rounded(float seconds) {
    return to_count(std::round(seconds * kSampleRate));
}

// First sample of feature frame f: two 32-bit products in this order, so
// positions beyond 2^24 carry exactly the float precision of that rule.
std::uint64_t frame_sample(std::size_t frame) {
    return to_count(std::round(static_cast<float>(frame) * kFrameSeconds * kSampleRate));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > kMaxSamples - a ? kMaxSamples : a + b;
}

struct Derived {
    std::uint64_t pad_on;
    std::uint64_t pad_off;
    std::uint64_t min_on;
    std::uint64_t min_gap;
};

Derived derive(const PostProcessingConfig& config) {
    Derived d{};
    d.pad_on = seconds_truncated(config.pad_onset);
    d.pad_off = seconds_truncated(config.pad_offset);
    d.min_on = seconds_rounded(config.min_duration_on);
    // Padding makes touching runs overlap or abut; a gap below 1 sample then
    // merges them into one turn.
    const std::uint64_t pad_gap = (d.pad_on != 0 || d.pad_off != 0) ? 1 : 0;
    d.min_gap = std::max(seconds_rounded(config.min_duration_off), pad_gap);
    return d;
}

// NaN has no place in the ordering; putting it above every number gives a
// strict weak order, so the sorted window stays consistent with NaNs in it.
bool median_less(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Median of each frame's window [i - half, i + half] cut at the ends, the
// upper middle value for an even count. Windows read the unfiltered column.
// Both window ends only move forward, so one sorted window is kept and
// updated by the values that enter and leave: O(T x window) moves of floats
// instead of a selection per frame.
std::vector<float> median_filter(const std::vector<float>& column, std::uint64_t half) {
    const std::size_t n = column.size();
    std::vector<float> filtered(n);
    std::vector<float> window;
    std::size_t lo = 0;
    std::size_t hi = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t next_lo = i > half ? static_cast<std::size_t>(i - half) : 0;
        const std::size_t next_hi = half >= n - i ? n : static_cast<std::size_t>(i + half + 1);
        for (; hi < next_hi; ++hi) {
            window.insert(std::upper_bound(window.begin(), window.end(), column[hi], median_less), column[hi]);
        }
        for (; lo < next_lo; ++lo) {
            // Equivalent values are interchangeable, so any one of them goes.
            window.erase(std::lower_bound(window.begin(), window.end(), column[lo], median_less));
        }
        filtered[i] = window[window.size() / 2];
    }
    return filtered;
}

// One speaker's runs as segments, padded and filtered by length, then merged
// across short gaps.
void speaker_segments(const std::vector<float>& p, float onset, float offset, const Derived& d,
                      std::uint64_t speaker, std::vector<SpeakerSegment>& out) {
    const std::size_t first = out.size();
    auto emit = [&](std::size_t f0, std::size_t f1) {
        const std::uint64_t s0 = frame_sample(f0);
        const std::uint64_t start = s0 > d.pad_on ? s0 - d.pad_on : 0;
        const std::uint64_t end = saturating_add(frame_sample(f1), d.pad_off);
        if (end > start && end - start >= d.min_on) out.push_back({start, end, speaker});
    };

    bool active = false;
    std::size_t run_start = 0;
    for (std::size_t t = 0; t < p.size(); ++t) {
        // A NaN is neither above onset nor below offset: the state holds.
        if (p[t] > onset) {
            if (!active) {
                active = true;
                run_start = t;
            }
        } else if (active && p[t] < offset) {
            emit(run_start, t);
            active = false;
        }
    }
    if (active) emit(run_start, p.size());

    if (d.min_gap == 0 || out.size() - first < 2) return;
    std::size_t last = first;
    for (std::size_t i = first + 1; i < out.size(); ++i) {
        SpeakerSegment& previous = out[last];
        const SpeakerSegment& next = out[i];
        const std::uint64_t gap = next.start > previous.end ? next.start - previous.end : 0;
        if (gap < d.min_gap) {
            previous.end = std::max(previous.end, next.end);
        } else {
            out[++last] = next;
        }
    }
    out.resize(last + 1);
}

}  // namespace

std::vector<SpeakerSegment> post_process(const PostProcessingConfig& config, const Matrix& probabilities,
                                         std::uint64_t n_samples) {
    std::vector<SpeakerSegment> segments;
    if (probabilities.cols < kSpeakers) return segments;

    const Derived d = derive(config);
    const std::size_t frames = probabilities.rows;
    std::vector<float> column(frames);
    for (std::size_t k = 0; k < kSpeakers; ++k) {
        for (std::size_t t = 0; t < frames; ++t) column[t] = probabilities.at(t, k);
        if (config.median_window > 1) column = median_filter(column, config.median_window / 2);
        speaker_segments(column, config.onset, config.offset, d, k, segments);
    }

    std::ranges::stable_sort(segments, [](const SpeakerSegment& a, const SpeakerSegment& b) {
        return a.start != b.start ? a.start < b.start : a.speaker < b.speaker;
    });
    for (SpeakerSegment& segment : segments) segment.end = std::min(segment.end, n_samples);
    std::erase_if(segments, [](const SpeakerSegment& s) { return s.start >= s.end; });
    return segments;
}

}  // namespace wrenlet
