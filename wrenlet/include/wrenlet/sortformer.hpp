// Streaming speaker diarization: the loaded diarizer model, its streaming
// settings and the speaker cache and FIFO one diarization carries from chunk
// to chunk.
//
// Time units: a sample is 1/16000 s; a feature frame is 160 samples (10 ms);
// an encoder frame is 8 feature frames (80 ms). Every size in StreamingConfig
// and every row of the speaker cache and FIFO counts encoder frames; rows of
// the probability matrix are feature frames.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "wrenlet/audio.hpp"
#include "wrenlet/error.hpp"
#include "wrenlet/execution.hpp"
#include "wrenlet/sample_source.hpp"
#include "wrenlet/sortformer_postprocess.hpp"

namespace wrenlet {

// Speaker columns of every prediction array.
inline constexpr std::size_t kSortformerSpeakers = 8;
// Width of one speaker-cache or FIFO embedding row.
inline constexpr std::size_t kSortformerEmbeddingDim = 512;
// Log-mel bands of the diarizer's features.
inline constexpr std::size_t kSortformerMelBands = 128;
// Feature frames per encoder frame.
inline constexpr std::size_t kSortformerSubsampling = 8;

// Streaming profile, all counts in encoder frames. No defaults: the caller
// fills every field.
struct StreamingConfig {
    std::uint64_t chunk_len;               // new encoder frames per chunk
    std::uint64_t right_context;           // look-ahead appended to each chunk
    std::uint64_t fifo_len;                // FIFO capacity; beyond it rows move to the cache
    std::uint64_t spkcache_update_period;  // least rows moved from the FIFO at once
    std::uint64_t spkcache_len;            // rows the cache is compressed back to
};

// Per-frame speaker probabilities of one recording, before post-processing.
struct RawDiarization {
    Matrix probabilities;     // T feature frames x 8 speakers
    std::uint64_t n_samples;  // mono samples of the recording
};

// What one model run was given: padded chunk frames, speaker-cache rows and
// FIFO rows.
struct StepWindow {
    std::size_t chunk_frames;
    std::size_t spkcache_rows;
    std::size_t fifo_rows;
};

// Told about every model run after it returns, with the time the run took.
// Lets a caller measure the model apart from the library's own work.
using RunObserver = std::function<void(const StepWindow&, std::chrono::nanoseconds)>;

// A loaded diarizer. Every member needs exclusive access; the object owns its
// inference session and is movable, not copyable.
class Sortformer {
public:
    Sortformer(Sortformer&&) noexcept = default;
    Sortformer& operator=(Sortformer&&) noexcept = default;
    Sortformer(const Sortformer&) = delete;
    Sortformer& operator=(const Sortformer&) = delete;
    ~Sortformer() = default;

    // Replaces the streaming settings and empties the streaming state.
    // Config errors: chunk_len 0 ("chunk_len must be > 0"), or spkcache_len 0
    // or not a multiple of 8; only the first failed check is reported and on
    // an error nothing is changed.
    Result<void> set_profile(const StreamingConfig& profile);

    // Empties the speaker cache (and drops its predictions) and the FIFO.
    void reset_state();

    // Speaker turns of a recording: samples at sample_rate (must be 16000),
    // interleaved when channels > 1. Post-processed with the settings given
    // at load. Takes ownership of the samples.
    Result<std::vector<SpeakerSegment>> diarize(std::vector<float> samples, std::uint32_t sample_rate,
                                                std::uint16_t channels);

    // The same up to the probabilities: T x 8 per feature frame, T =
    // mono samples / 160 + 1, and the mono sample count. Resets the state
    // first; the final state stays in the record afterwards.
    Result<RawDiarization> predict_raw(std::vector<float> samples, std::uint32_t sample_rate,
                                       std::uint16_t channels);

    // diarize for a recording read from source as the chunks need it: only
    // about one streaming window of samples and features is held at a time,
    // and the segments equal those of diarize over all the samples at once.
    // An error of the source ends the call with it. A stop requested on stop
    // ends the call before the next chunk, with the Io error of
    // std::errc::operation_canceled.
    Result<std::vector<SpeakerSegment>> diarize(SampleSource& source, std::uint32_t sample_rate,
                                                std::uint16_t channels, std::stop_token stop = {});

    // Speaker segments of a T x 8 probability matrix over n_samples mono samples.
    std::vector<SpeakerSegment> post_process(const PostProcessingConfig& config, const Matrix& probabilities,
                                             std::uint64_t n_samples) const;

    // Streaming building blocks, in the order diarization uses them.

    // Log-mel features of mono 16 kHz samples: (n / 160 + 1) x 128.
    Result<Matrix> features(std::vector<float> mono) const;
    // Runs the model chunk by chunk over T x 128 features; T x 8 probabilities.
    Result<Matrix> stream_chunks(const Matrix& features);
    // One model run over a padded chunk (Tpad x 128) of which the first
    // t_valid frames are real; returns the (8n) x 8 probabilities of its new
    // frames, n = min(ceil(t_valid / 8), chunk_len), and advances the FIFO and
    // the speaker cache.
    Result<Matrix> streaming_step(Matrix chunk, std::size_t t_valid);
    // Moves the cache (S x 512) and its predictions (S x 8) back to
    // spkcache_len rows; does nothing while the predictions are absent.
    Result<void> compress_spkcache();

    // Installs (or, with an empty function, removes) the run observer.
    void set_run_observer(RunObserver observer) { run_observer_ = std::move(observer); }

    // Read access to settings and state.
    StreamingConfig profile() const noexcept;
    const PostProcessingConfig& post_config() const noexcept { return post_config_; }
    const std::vector<float>& sil_emb() const noexcept { return sil_emb_; }
    const Matrix& filterbank() const noexcept { return filterbank_; }
    bool fixed_shape() const noexcept { return fixed_shape_; }
    const Matrix& spkcache() const noexcept { return spkcache_; }                           // S x 512
    const std::optional<Matrix>& spkcache_preds() const noexcept { return spkcache_preds_; }  // S x 8
    const Matrix& fifo() const noexcept { return fifo_; }                                   // F x 512
    const Matrix& fifo_preds() const noexcept { return fifo_preds_; }                       // F x 8

private:
    friend Result<Sortformer> load_sortformer(const std::filesystem::path& model,
                                              const std::optional<ModelConfig>& config, PostProcessingConfig post);
    Sortformer() = default;

    Session session_;
    std::vector<float> sil_emb_;
    Matrix filterbank_;  // 128 x 257, bf16-rounded
    PostProcessingConfig post_config_{};
    std::uint64_t chunk_len_ = 0;
    std::uint64_t fifo_len_ = 0;
    std::uint64_t spkcache_len_ = 0;
    std::uint64_t right_context_ = 0;
    std::uint64_t spkcache_update_period_ = 0;
    bool fixed_shape_ = false;
    Matrix spkcache_;
    std::optional<Matrix> spkcache_preds_;
    Matrix fifo_;
    Matrix fifo_preds_;
    RunObserver run_observer_;
};

// Opens a diarizer model file (ModelConfig defaults when config is absent).
// Config error when the outputs "preds_diar" or "preds_hires" are missing;
// the streaming settings and the silence embedding come from the file's
// metadata, with silent defaults (340, 40, 264, 40, 300; zeros).
Result<Sortformer> load_sortformer(const std::filesystem::path& model, const std::optional<ModelConfig>& config,
                                   PostProcessingConfig post);

}  // namespace wrenlet
