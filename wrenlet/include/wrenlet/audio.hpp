// Log-mel features of 16 kHz audio, and the signal pieces both speech models
// share: downmix, pre-emphasis, the mel filterbank, the log guard and a real FFT.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wrenlet/error.hpp"

namespace wrenlet {

// Dense row-major matrix of floats.
struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> data;

    Matrix() = default;
    Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), data(r * c, 0.0f) {}

    float& at(std::size_t r, std::size_t c) noexcept { return data[r * cols + c]; }
    float at(std::size_t r, std::size_t c) const noexcept { return data[r * cols + c]; }
    std::span<float> row(std::size_t r) noexcept { return {data.data() + r * cols, cols}; }
    std::span<const float> row(std::size_t r) const noexcept { return {data.data() + r * cols, cols}; }
};

// Feature settings of the transcription model; the defaults are the only
// values the loader ever uses.
struct FeatureConfig {
    std::uint64_t n_mels = 128;
    std::uint64_t hop_length = 160;
    std::uint64_t n_fft = 512;
    std::uint64_t sample_rate = 16000;
    std::uint64_t win_length = 400;
    float preemphasis = 0.97f;
};

// Added to every mel energy before the logarithm: 2^-24.
inline constexpr float kMelLogGuard = 0x1p-24f;
// Added to each band's standard deviation in the normalisation.
inline constexpr float kNormEpsilon = 1e-5f;

// Per-call working memory of an FftPlan.
struct FftScratch {
    std::vector<std::complex<float>> buffer;
};

// A forward real-input FFT of n points, unnormalised:
// X[k] = sum x[j] e^(-2 pi i k j / n) for k = 0 .. n/2. Even n runs as a
// complex FFT of n/2 points; odd n as one of n points. Read-only once built,
// so one plan may serve several threads, each with its own scratch.
class FftPlan {
public:
    explicit FftPlan(std::size_t n);
    ~FftPlan();
    FftPlan(const FftPlan&) = delete;
    FftPlan& operator=(const FftPlan&) = delete;

    std::size_t size() const noexcept { return n_; }

    // in holds n samples, out receives n/2 + 1 bins.
    Result<void> forward(std::span<const float> in, std::span<std::complex<float>> out, FftScratch& scratch) const;

private:
    struct Impl;
    std::size_t n_;
    std::unique_ptr<Impl> impl_;
};

// Precomputed pieces of one loaded model, read-only after construction.
struct FeatureCache {
    Matrix mel_filterbank;  // n_mels x (n_fft/2 + 1)
    std::shared_ptr<const FftPlan> fft_plan;

    static FeatureCache from_config(const FeatureConfig& config);
};

// Normalised log-mel features: floor(mono samples / hop) rows x n_mels columns.
// Audio errors: a sample rate other than config.sample_rate, an FFT failure.
Result<Matrix> extract_features(std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels,
                                const FeatureConfig& config, const FeatureCache& cache);

// Averages interleaved groups of channels; a short last group is still
// divided by the channel count.
std::vector<float> downmix(std::span<const float> samples, std::size_t channels);

// y[0] = x[0], y[i] = x[i] - a * x[i-1] with the unmodified previous sample.
std::vector<float> pre_emphasis(std::span<const float> samples, float coefficient);

// Power spectrogram, (n_fft/2 + 1) rows x floor(len / hop) columns.
Result<Matrix> stft_power(std::span<const float> samples, const FftPlan& plan, std::size_t n_fft,
                          std::size_t hop_length, std::size_t win_length);

// Mel energies: filterbank (bands x bins) times power (bins x frames), in
// floats, each element summed over ascending bins. Fails with an Audio error
// when the inner dimensions differ.
Result<Matrix> apply_filterbank(const Matrix& filterbank, const Matrix& power);

// Slaney-style mel filterbank with area normalisation: n_mels x (n_fft/2 + 1).
Matrix create_mel_filterbank(std::size_t n_fft, std::size_t n_mels, std::size_t sample_rate);

// Element-wise ln(x + guard).
Matrix apply_log_guard(const Matrix& values, float guard);

}  // namespace wrenlet
