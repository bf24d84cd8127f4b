// Pieces of the diarizer shared by its loading, feature and streaming code,
// and exercised directly by the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mel_support.hpp"
#include "wrenlet/audio.hpp"
#include "wrenlet/error.hpp"
#include "wrenlet/execution.hpp"
#include "wrenlet/sample_source.hpp"
#include "wrenlet/sortformer_postprocess.hpp"

namespace wrenlet {

// Metadata count: one optional leading "+", then ASCII digits only, fitting in
// 64 bits. Anything else (blanks, a sign alone, "-", exponents) is no value.
std::optional<std::uint64_t> parse_metadata_count(std::string_view text);

// Comma-separated decimal floats; each piece is trimmed of Unicode white
// space and pieces that do not parse (empty ones included) are skipped.
std::vector<float> parse_sil_embedding(std::string_view text);

// Nearest bfloat16 value, ties to even, kept as a float with 16 zero low bits.
float round_to_bf16(float value) noexcept;
Matrix round_to_bf16(Matrix values);

// The second dimensions of the inputs "chunk", "spkcache" and "fifo" when all
// three are tensors of rank >= 2 whose second dimension is fixed.
std::optional<std::array<std::int64_t, 3>> graph_window(const Session& session);

// The 512-point analysis window: a 400-point periodic-in-399 Hann window,
// bf16-rounded, centred (positions 56..455), zeros elsewhere.
std::array<float, 512> sortformer_window();

// Log-mel features of mono 16 kHz samples with the diarizer's framing:
// (n / 160 + 1) rows x 128 bands. Audio error "FFT failed: ..." on an FFT failure.
Result<Matrix> sortformer_features(const Matrix& filterbank, std::vector<float> mono);

// Computes feature frames from any stretch of the pre-emphasised signal that
// covers them. Every frame depends only on the 400 samples under its window,
// so frames computed a stretch at a time equal those of the whole signal.
class FeatureFramer {
public:
    explicit FeatureFramer(const Matrix& filterbank);  // kept by reference
    ~FeatureFramer();
    FeatureFramer(const FeatureFramer&) = delete;
    FeatureFramer& operator=(const FeatureFramer&) = delete;

    // Frames [first, last) into out, (last - first) rows of 128 bands.
    // signal holds samples [signal_begin, signal_begin + size) of the
    // pre-emphasised recording; every position outside it that a frame reaches
    // must lie in the padding before the start or after the end, read as zero.
    Result<void> frames(std::span<const float> signal, std::size_t signal_begin, std::size_t first,
                        std::size_t last, float* out);

private:
    const Matrix& filterbank_;
    std::array<float, 512> window_;
    std::vector<BinRange> spans_;
    std::unique_ptr<FftPlan> plan_;
    FftScratch scratch_;
};

// The features of a recording read from a sample source as the chunks ask
// for them. It holds the samples and features of a stretch of a few minutes
// around the chunk asked for, whatever the length of the recording.
class StreamedFeatures {
public:
    StreamedFeatures(const Matrix& filterbank, SampleSource& source, std::uint16_t channels);

    // min(T, end), T the frame count of the whole recording (mono samples /
    // 160 + 1); reads as far as needed to tell.
    Result<std::size_t> available(std::size_t end);
    // Frames [begin, end), end at most available(end). begin never goes back.
    Result<Matrix> slice(std::size_t begin, std::size_t end);

    std::size_t width() const noexcept { return width_; }
    // Mono samples read so far; all of them once available() reported the end.
    std::uint64_t mono_samples() const noexcept { return signal_begin_ + signal_.size(); }

private:
    Result<void> fill(std::uint64_t until);
    void append_emphasised(std::vector<float>& mono);
    Result<void> compute_ahead(std::size_t begin, std::size_t end);

    FeatureFramer framer_;
    SampleSource& source_;
    std::size_t channels_;
    std::size_t width_;
    std::vector<float> interleaved_;  // read, not yet downmixed: part of a channel group
    std::optional<float> previous_;   // last mono sample, before emphasis
    bool ended_ = false;
    std::vector<float> signal_;       // pre-emphasised mono samples from signal_begin_
    std::uint64_t signal_begin_ = 0;
    Matrix features_;                 // frames computed, from frame features_begin_
    std::size_t features_begin_ = 0;
};

// A chunk padded with zero frames at its end: to a multiple of 8 frames, or,
// for fixed-shape models, to window_frames whatever its length.
Matrix pad_chunk(Matrix chunk, bool fixed_shape, std::size_t window_frames);

// Rows of a followed by rows of b; a copy of the other when either is empty.
// Widths must agree unless one side is empty.
Matrix concat_time(const Matrix& a, const Matrix& b);

// The post-processing settings in samples.
struct SegmentSettings {
    std::uint64_t pad_on;
    std::uint64_t pad_off;
    std::uint64_t min_on;
    std::uint64_t min_gap;  // 0: runs are never merged
};

// post_process fed the probability rows a block at a time, in order. It holds
// the segments found so far and, with a median filter, the last median_window
// values per speaker, never the frames themselves; finish gives exactly what
// post_process gives for all the rows at once.
class SegmentTracker {
public:
    explicit SegmentTracker(const PostProcessingConfig& config);
    ~SegmentTracker();
    SegmentTracker(SegmentTracker&&) noexcept;
    SegmentTracker(const SegmentTracker&) = delete;
    SegmentTracker& operator=(const SegmentTracker&) = delete;

    // The first count rows of rows (at least 8 columns) are the next frames.
    void push(const Matrix& rows, std::size_t count);
    // The segments of every frame pushed, over n_samples mono samples.
    std::vector<SpeakerSegment> finish(std::uint64_t n_samples);

private:
    struct Speaker;
    void filter(std::size_t k, std::size_t known, bool at_end);
    void track(std::size_t k, std::size_t t, float p);
    void emit(std::size_t k, std::size_t f0, std::size_t f1);

    PostProcessingConfig config_;
    SegmentSettings d_;
    std::size_t half_;
    std::vector<Speaker> speakers_;
    std::size_t frames_ = 0;
};

}  // namespace wrenlet
