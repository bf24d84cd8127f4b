#include "wrenlet/sortformer_postprocess.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "sortformer_internal.hpp"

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

SegmentSettings derive(const PostProcessingConfig& config) {
    SegmentSettings d{};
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

}  // namespace

// One speaker's share of the work: the median window (the unfiltered values
// of frames [lo, hi), as they came and sorted), the hysteresis state and the
// segments kept so far.
struct SegmentTracker::Speaker {
    std::deque<float> window;
    std::vector<float> sorted;
    std::size_t lo = 0;
    std::size_t hi = 0;
    std::size_t next = 0;  // the next frame to filter and track
    bool active = false;
    std::size_t run_start = 0;
    std::vector<SpeakerSegment> segments;
};

SegmentTracker::SegmentTracker(const PostProcessingConfig& config)
    : config_(config), d_(derive(config)), half_(config.median_window > 1 ? config.median_window / 2 : 0),
      speakers_(kSpeakers) {}

SegmentTracker::~SegmentTracker() = default;
SegmentTracker::SegmentTracker(SegmentTracker&&) noexcept = default;

void SegmentTracker::push(const Matrix& rows, std::size_t count) {
    for (std::size_t r = 0; r < count; ++r) {
        for (std::size_t k = 0; k < kSpeakers; ++k) {
            const float p = rows.at(r, k);
            if (config_.median_window > 1) {
                speakers_[k].window.push_back(p);
                filter(k, frames_ + 1, false);
            } else {
                track(k, frames_, p);
            }
        }
        ++frames_;
    }
}

// Median of each frame's window [i - half, i + half] cut at the ends, the
// upper middle value for an even count. Windows read the unfiltered values.
// Both window ends only move forward, so one sorted window is kept and
// updated by the values that enter and leave: O(T x window) moves of floats
// instead of a selection per frame. Frame i is ready once frame i + half has
// come, or at the end, when the window is cut at the last frame.
void SegmentTracker::filter(std::size_t k, std::size_t known, bool at_end) {
    Speaker& s = speakers_[k];
    for (; s.next < known && (at_end || known - s.next > half_); ++s.next) {
        const std::size_t i = s.next;
        const std::size_t next_lo = i > half_ ? i - half_ : 0;
        const std::size_t next_hi = half_ >= known - i ? known : i + half_ + 1;
        for (; s.hi < next_hi; ++s.hi) {
            const float value = s.window[s.hi - s.lo];
            s.sorted.insert(std::upper_bound(s.sorted.begin(), s.sorted.end(), value, median_less), value);
        }
        for (; s.lo < next_lo; ++s.lo) {
            // Equivalent values are interchangeable, so any one of them goes.
            s.sorted.erase(std::lower_bound(s.sorted.begin(), s.sorted.end(), s.window.front(), median_less));
            s.window.pop_front();
        }
        track(k, i, s.sorted[s.sorted.size() / 2]);
    }
}

// The hysteresis over one speaker's (filtered) probability at frame t.
void SegmentTracker::track(std::size_t k, std::size_t t, float p) {
    Speaker& s = speakers_[k];
    // A NaN is neither above onset nor below offset: the state holds.
    if (p > config_.onset) {
        if (!s.active) {
            s.active = true;
            s.run_start = t;
        }
    } else if (s.active && p < config_.offset) {
        emit(k, s.run_start, t);
        s.active = false;
    }
}

// A run [f0, f1) as a segment, padded and kept by length, merged into the
// speaker's last kept segment across a short gap.
void SegmentTracker::emit(std::size_t k, std::size_t f0, std::size_t f1) {
    std::vector<SpeakerSegment>& kept = speakers_[k].segments;
    const std::uint64_t s0 = frame_sample(f0);
    const std::uint64_t start = s0 > d_.pad_on ? s0 - d_.pad_on : 0;
    const std::uint64_t end = saturating_add(frame_sample(f1), d_.pad_off);
    if (!(end > start && end - start >= d_.min_on)) return;
    if (d_.min_gap != 0 && !kept.empty()) {
        SpeakerSegment& previous = kept.back();
        const std::uint64_t gap = start > previous.end ? start - previous.end : 0;
        if (gap < d_.min_gap) {
            previous.end = std::max(previous.end, end);
            return;
        }
    }
    kept.push_back({start, end, k});
}

std::vector<SpeakerSegment> SegmentTracker::finish(std::uint64_t n_samples) {
    std::vector<SpeakerSegment> segments;
    for (std::size_t k = 0; k < kSpeakers; ++k) {
        if (config_.median_window > 1) filter(k, frames_, true);
        Speaker& s = speakers_[k];
        if (s.active) emit(k, s.run_start, frames_);
        s.active = false;
        segments.insert(segments.end(), s.segments.begin(), s.segments.end());
    }
    std::ranges::stable_sort(segments, [](const SpeakerSegment& a, const SpeakerSegment& b) {
        return a.start != b.start ? a.start < b.start : a.speaker < b.speaker;
    });
    for (SpeakerSegment& segment : segments) segment.end = std::min(segment.end, n_samples);
    std::erase_if(segments, [](const SpeakerSegment& s) { return s.start >= s.end; });
    return segments;
}

std::vector<SpeakerSegment> post_process(const PostProcessingConfig& config, const Matrix& probabilities,
                                         std::uint64_t n_samples) {
    if (probabilities.cols < kSpeakers) return {};
    SegmentTracker tracker(config);
    tracker.push(probabilities, probabilities.rows);
    return tracker.finish(n_samples);
}

}  // namespace wrenlet
