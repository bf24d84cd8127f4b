// Log-mel features: every step works in 32-bit floats in the order given in
// audio.hpp, except the filterbank, which is designed in 64 bits and rounded.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include <fmt/format.h>

#include "wrenlet/audio.hpp"

namespace wrenlet {
namespace {

// Symmetric Hann window. The constant is 2 pi rounded to a float, and the
// product, quotient and cosine are each rounded to floats, so that windows
// agree bit for bit with other float implementations of the same formula.
std::vector<float> hann_window(std::size_t length) {
    std::vector<float> window(length);
    if (length == 1) {
        // The formula divides 0 by 0 here; a one-point window passes its sample.
        window[0] = 1.0f;
        return window;
    }
    const float denominator = static_cast<float>(length - 1);
    for (std::size_t k = 0; k < length; ++k) {
        const float angle = (static_cast<float>(k) * 6.2831855f) / denominator;
        window[k] = 0.5f - std::cos(angle) * 0.5f;
    }
    return window;
}

// Cuts windowed frames out of the signal as if it had n_fft/2 zeros on each
// side, without building the padded copy.
class FrameCutter {
public:
    FrameCutter(std::span<const float> samples, std::size_t n_fft, std::size_t hop, std::size_t win)
        : samples_(samples),
          window_(hann_window(win)),
          hop_(static_cast<std::ptrdiff_t>(hop)),
          offset_((n_fft - win) / 2),
          // Padded index p holds samples[p - n_fft/2].
          lead_(static_cast<std::ptrdiff_t>(offset_) - static_cast<std::ptrdiff_t>(n_fft / 2)),
          buffer_(n_fft, 0.0f) {}

    // Fills the reused buffer with frame f. Only the window's span is written:
    // everything outside it stays zero from construction.
    std::span<const float> frame(std::size_t f) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(f) * hop_ + lead_;
        const std::ptrdiff_t length = static_cast<std::ptrdiff_t>(samples_.size());
        const std::ptrdiff_t win = static_cast<std::ptrdiff_t>(window_.size());
        float* out = buffer_.data() + offset_;
        const float* w = window_.data();
        if (start >= 0 && start + win <= length) {
            const float* x = samples_.data() + start;
            for (std::ptrdiff_t k = 0; k < win; ++k) out[k] = x[k] * w[k];
        } else {
            for (std::ptrdiff_t k = 0; k < win; ++k) {
                const std::ptrdiff_t i = start + k;
                const float x = (i >= 0 && i < length) ? samples_[static_cast<std::size_t>(i)] : 0.0f;
                out[k] = x * w[k];
            }
        }
        return buffer_;
    }

private:
    std::span<const float> samples_;
    std::vector<float> window_;
    std::ptrdiff_t hop_;
    std::size_t offset_;
    std::ptrdiff_t lead_;
    std::vector<float> buffer_;
};

Result<void> check_framing(const FftPlan& plan, std::size_t n_fft, std::size_t hop, std::size_t win) {
    if (hop == 0) return fail(ErrorKind::Audio, "hop length must be at least 1");
    if (win > n_fft) {
        return fail(ErrorKind::Audio, fmt::format("window length {} exceeds FFT length {}", win, n_fft));
    }
    if (plan.size() != n_fft) {
        return fail(ErrorKind::Audio,
                    fmt::format("FFT failed: plan of {} points for frames of {}", plan.size(), n_fft));
    }
    return {};
}

// Power of each bin: re^2 + im^2, product and sum each rounded to floats.
void power_of(std::span<const std::complex<float>> spectrum, float* power) {
    for (std::size_t b = 0; b < spectrum.size(); ++b) {
        const float re = spectrum[b].real();
        const float im = spectrum[b].imag();
        power[b] = re * re + im * im;
    }
}

// The bins where a filter row is nonzero, [begin, end). A Slaney filter is
// one triangle, so its support is contiguous; skipping its zeros leaves every
// sum unchanged because the powers it would multiply are finite and >= 0.
struct BinRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};

std::vector<BinRange> nonzero_ranges(const Matrix& filterbank) {
    std::vector<BinRange> ranges(filterbank.rows);
    for (std::size_t m = 0; m < filterbank.rows; ++m) {
        const auto row = filterbank.row(m);
        std::size_t begin = 0;
        while (begin < row.size() && row[begin] == 0.0f) ++begin;
        std::size_t end = row.size();
        while (end > begin && row[end - 1] == 0.0f) --end;
        ranges[m] = {begin, end};
    }
    return ranges;
}

// Column statistics in time order, then (x - mean) / (std + eps). The loops
// run over rows outermost so each band's sum still adds its values in time
// order while the inner loop walks a contiguous row.
void normalise_bands(Matrix& features) {
    const std::size_t frames = features.rows;
    const std::size_t bands = features.cols;
    std::vector<float> sum(bands, 0.0f);
    for (std::size_t t = 0; t < frames; ++t) {
        const float* x = features.data.data() + t * bands;
        for (std::size_t j = 0; j < bands; ++j) sum[j] += x[j];
    }
    const float count = static_cast<float>(frames);
    std::vector<float> mean(bands);
    for (std::size_t j = 0; j < bands; ++j) mean[j] = sum[j] / count;

    std::vector<float> squares(bands, 0.0f);
    for (std::size_t t = 0; t < frames; ++t) {
        const float* x = features.data.data() + t * bands;
        for (std::size_t j = 0; j < bands; ++j) {
            const float d = x[j] - mean[j];
            squares[j] += d * d;
        }
    }
    const float dof = static_cast<float>(frames - 1);
    std::vector<float> scale(bands);
    for (std::size_t j = 0; j < bands; ++j) scale[j] = std::sqrt(squares[j] / dof) + kNormEpsilon;

    for (std::size_t t = 0; t < frames; ++t) {
        float* x = features.data.data() + t * bands;
        for (std::size_t j = 0; j < bands; ++j) x[j] = (x[j] - mean[j]) / scale[j];
    }
}

void downmix_in_place(std::vector<float>& samples, std::size_t channels) {
    const std::size_t n = samples.size();
    const std::size_t groups = (n + channels - 1) / channels;
    const float divisor = static_cast<float>(channels);
    // Output i is written after group i is read, and i <= i * channels.
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t first = g * channels;
        const std::size_t last = std::min(first + channels, n);
        float sum = 0.0f;
        for (std::size_t i = first; i < last; ++i) sum += samples[i];
        samples[g] = sum / divisor;
    }
    samples.resize(groups);
    samples.shrink_to_fit();
}

// Walks backwards so x[i-1] is still the unmodified input when y[i] needs it.
void pre_emphasis_in_place(std::vector<float>& x, float a) {
    for (std::size_t i = x.size(); i-- > 1;) x[i] = x[i] - a * x[i - 1];
}

}  // namespace

std::vector<float> downmix(std::span<const float> samples, std::size_t channels) {
    std::vector<float> out(samples.begin(), samples.end());
    if (channels > 1) downmix_in_place(out, channels);
    return out;
}

std::vector<float> pre_emphasis(std::span<const float> samples, float coefficient) {
    std::vector<float> out(samples.begin(), samples.end());
    pre_emphasis_in_place(out, coefficient);
    return out;
}

Result<Matrix> stft_power(std::span<const float> samples, const FftPlan& plan, std::size_t n_fft,
                          std::size_t hop_length, std::size_t win_length) {
    if (auto ok = check_framing(plan, n_fft, hop_length, win_length); !ok) return std::unexpected(ok.error());
    const std::size_t bins = n_fft / 2 + 1;
    const std::size_t frames = samples.size() / hop_length;
    Matrix power(bins, frames);
    if (frames == 0) return power;

    FrameCutter cutter(samples, n_fft, hop_length, win_length);
    FftScratch scratch;
    std::vector<std::complex<float>> spectrum(bins);
    std::vector<float> column(bins);
    for (std::size_t f = 0; f < frames; ++f) {
        if (auto ok = plan.forward(cutter.frame(f), spectrum, scratch); !ok) return std::unexpected(ok.error());
        power_of(spectrum, column.data());
        for (std::size_t b = 0; b < bins; ++b) power.at(b, f) = column[b];
    }
    return power;
}

Result<Matrix> apply_filterbank(const Matrix& filterbank, const Matrix& power) {
    if (filterbank.cols != power.rows) {
        return fail(ErrorKind::Audio, fmt::format("mel filterbank has {} columns for {} power rows",
                                                  filterbank.cols, power.rows));
    }
    Matrix mel(filterbank.rows, power.cols);
    const auto ranges = nonzero_ranges(filterbank);
    const std::size_t frames = power.cols;
    // Row of the result += weight * row of the power: the inner loop runs
    // along time, contiguous in both, and each element still sums its bins
    // in ascending order.
    for (std::size_t m = 0; m < filterbank.rows; ++m) {
        float* out = mel.data.data() + m * frames;
        for (std::size_t k = ranges[m].begin; k < ranges[m].end; ++k) {
            const float w = filterbank.at(m, k);
            const float* p = power.data.data() + k * frames;
            for (std::size_t t = 0; t < frames; ++t) out[t] += w * p[t];
        }
    }
    return mel;
}

Matrix create_mel_filterbank(std::size_t n_fft, std::size_t n_mels, std::size_t sample_rate) {
    // Slaney's mel scale: linear below 1 kHz, logarithmic above. The
    // constants are the 64-bit values of 200/3, 1000/(200/3) and ln(6.4)/27.
    constexpr double kHzPerMel = 66.66666666666667;
    constexpr double kLogStartMel = 14.999999999999998;
    constexpr double kLogStep = 0.06875177742094912;
    const auto hz_to_mel = [&](double hz) {
        return hz < 1000.0 ? hz / kHzPerMel : kLogStartMel + std::log(hz / 1000.0) / kLogStep;
    };
    const auto mel_to_hz = [&](double mel) {
        return mel < kLogStartMel ? mel * kHzPerMel : 1000.0 * std::exp((mel - kLogStartMel) * kLogStep);
    };

    const std::size_t bins = n_fft / 2 + 1;
    Matrix filterbank(n_mels, bins);
    const double rate = static_cast<double>(sample_rate);
    const double mel_min = 0.0;
    const double mel_max = hz_to_mel(rate * 0.5);
    std::vector<double> edge_hz(n_mels + 2);
    for (std::size_t i = 0; i < edge_hz.size(); ++i) {
        edge_hz[i] = mel_to_hz(mel_min + ((mel_max - mel_min) * static_cast<double>(i)) /
                                             static_cast<double>(n_mels + 1));
    }
    std::vector<double> freq(bins);
    for (std::size_t k = 0; k < bins; ++k) freq[k] = (rate * static_cast<double>(k)) / static_cast<double>(n_fft);
    std::vector<double> gap(n_mels + 1);
    for (std::size_t i = 0; i <= n_mels; ++i) gap[i] = edge_hz[i + 1] - edge_hz[i];

    for (std::size_t m = 0; m < n_mels; ++m) {
        // Area normalisation: every triangle then integrates to the same value.
        const float factor = static_cast<float>(2.0 / (edge_hz[m + 2] - edge_hz[m]));
        for (std::size_t k = 0; k < bins; ++k) {
            const double lower = (freq[k] - edge_hz[m]) / gap[m];
            const double upper = (edge_hz[m + 2] - freq[k]) / gap[m + 1];
            // fmin and fmax drop a NaN operand (from a zero-width gap).
            const float weight = static_cast<float>(std::fmax(0.0, std::fmin(lower, upper)));
            filterbank.at(m, k) = weight * factor;
        }
    }
    return filterbank;
}

Matrix apply_log_guard(const Matrix& values, float guard) {
    Matrix out(values.rows, values.cols);
    for (std::size_t i = 0; i < values.data.size(); ++i) out.data[i] = std::log(guard + values.data[i]);
    return out;
}

FeatureCache FeatureCache::from_config(const FeatureConfig& config) {
    FeatureCache cache;
    cache.mel_filterbank = create_mel_filterbank(config.n_fft, config.n_mels, config.sample_rate);
    cache.fft_plan = std::make_shared<const FftPlan>(config.n_fft);
    return cache;
}

Result<Matrix> extract_features(std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels,
                                const FeatureConfig& config, const FeatureCache& cache) {
    if (sample_rate != config.sample_rate) {
        return fail(ErrorKind::Audio,
                    fmt::format("Audio sample rate {} doesn't match expected {}. Please resample your audio first.",
                                sample_rate, config.sample_rate));
    }
    if (!cache.fft_plan) return fail(ErrorKind::Audio, "FFT failed: the feature cache has no FFT plan");
    const std::size_t n_fft = config.n_fft;
    const std::size_t hop = config.hop_length;
    const std::size_t bins = n_fft / 2 + 1;
    const Matrix& filterbank = cache.mel_filterbank;
    if (filterbank.cols != bins) {
        return fail(ErrorKind::Audio, fmt::format("mel filterbank has {} columns for {} FFT bins",
                                                  filterbank.cols, bins));
    }
    if (auto ok = check_framing(*cache.fft_plan, n_fft, hop, config.win_length); !ok) {
        return std::unexpected(ok.error());
    }

    if (channels > 1) downmix_in_place(samples, channels);
    pre_emphasis_in_place(samples, config.preemphasis);

    // The steps power -> filterbank product -> log -> transpose run one frame
    // at a time: each element gets exactly the arithmetic of the separate
    // steps, and nothing larger than the result is ever held.
    const std::size_t frames = samples.size() / hop;
    const std::size_t bands = filterbank.rows;
    Matrix features(frames, bands);
    const auto ranges = nonzero_ranges(filterbank);
    FrameCutter cutter(samples, n_fft, hop, config.win_length);
    FftScratch scratch;
    std::vector<std::complex<float>> spectrum(bins);
    std::vector<float> power(bins);
    for (std::size_t f = 0; f < frames; ++f) {
        if (auto ok = cache.fft_plan->forward(cutter.frame(f), spectrum, scratch); !ok) {
            return std::unexpected(ok.error());
        }
        power_of(spectrum, power.data());
        float* row = features.data.data() + f * bands;
        for (std::size_t m = 0; m < bands; ++m) {
            const float* w = filterbank.data.data() + m * bins;
            float energy = 0.0f;
            for (std::size_t k = ranges[m].begin; k < ranges[m].end; ++k) energy += w[k] * power[k];
            row[m] = std::log(kMelLogGuard + energy);
        }
    }
    samples = {};

    if (frames >= 2 && bands >= 1) normalise_bands(features);
    return features;
}

}  // namespace wrenlet
