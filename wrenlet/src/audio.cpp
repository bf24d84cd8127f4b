// Log-mel features: every step works in 32-bit floats in the order given in
// audio.hpp, except the filterbank, which is designed in 64 bits and rounded.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "wrenlet/audio.hpp"
#include "mel_support.hpp"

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


// (x - mean) / (std + eps) per band, from the band sums (added in time
// order). The loops run over rows outermost so each band's squares still add
// in time order while the inner loop walks a contiguous row.
void normalise_bands(Matrix& features, const std::vector<float>& sum) {
    const std::size_t frames = features.rows;
    const std::size_t bands = features.cols;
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

// The natural logarithm of a float, evaluated in doubles and rounded once: the
// correctly rounded result but for arguments within about 1e-12 (relative) of
// a rounding tie, where libm's logf is off by one unit in the last place for
// about one argument in 140. Zero, negative, subnormal, infinite and NaN
// arguments go to std::log.
constexpr double kLn2 = 0.6931471805599453;
constexpr double kC3 = 1.0 / 3.0, kC5 = 1.0 / 5.0, kC7 = 1.0 / 7.0, kC9 = 1.0 / 9.0, kC11 = 1.0 / 11.0,
                 kC13 = 1.0 / 13.0;
// Bit pattern of sqrt(0.5) as a float: arguments are split as 2^e * m with m
// in [sqrt(0.5), sqrt(2)), where s = (m - 1) / (m + 1) stays below 0.1716 and
// ln m = 2 atanh s = 2 s (1 + s^2/3 + ... + s^12/13) to 1.3e-12 relative.
constexpr std::uint32_t kSqrtHalfBits = 0x3F3504F3u;

float log_of_float(float v) {
    if (!(v >= std::numeric_limits<float>::min() && v <= std::numeric_limits<float>::max())) return std::log(v);
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const std::int32_t e = static_cast<std::int32_t>(bits - kSqrtHalfBits) >> 23;
    const std::uint32_t m_bits = bits - (static_cast<std::uint32_t>(e) << 23);
    float m_float;
    std::memcpy(&m_float, &m_bits, sizeof m_float);
    const double m = m_float;
    const double sv = (m - 1.0) / (m + 1.0);
    const double z = sv * sv;
    // Estrin's scheme: a shorter dependency chain than Horner's.
    const double z2 = z * z;
    const double z4 = z2 * z2;
    const double p = ((1.0 + kC3 * z) + z2 * (kC5 + kC7 * z)) + z4 * ((kC9 + kC11 * z) + z2 * kC13);
    return static_cast<float>(static_cast<double>(e) * kLn2 + (sv + sv) * p);
}

#if defined(__SSE2__)
// The lanes of log_of_float, bit for bit (same operations, same order).
inline __m128d log_reduced(__m128d m, __m128d e) {
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d sv = _mm_div_pd(_mm_sub_pd(m, one), _mm_add_pd(m, one));
    const __m128d z = _mm_mul_pd(sv, sv);
    const __m128d z2 = _mm_mul_pd(z, z);
    const __m128d z4 = _mm_mul_pd(z2, z2);
    const __m128d p01 = _mm_add_pd(one, _mm_mul_pd(_mm_set1_pd(kC3), z));
    const __m128d p23 = _mm_add_pd(_mm_set1_pd(kC5), _mm_mul_pd(_mm_set1_pd(kC7), z));
    const __m128d p45 = _mm_add_pd(_mm_set1_pd(kC9), _mm_mul_pd(_mm_set1_pd(kC11), z));
    const __m128d p46 = _mm_add_pd(p45, _mm_mul_pd(z2, _mm_set1_pd(kC13)));
    const __m128d p = _mm_add_pd(_mm_add_pd(p01, _mm_mul_pd(z2, p23)), _mm_mul_pd(z4, p46));
    return _mm_add_pd(_mm_mul_pd(e, _mm_set1_pd(kLn2)), _mm_mul_pd(_mm_add_pd(sv, sv), p));
}
#endif

// out[i] = ln(guard + in[i]), the sum rounded to a float first; four at a
// time this costs a fraction of a libm call. in and out may be the same array.
void log_guarded(const float* in, float* out, std::size_t n, float guard) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128 g = _mm_set1_ps(guard);
    const __m128 lowest = _mm_set1_ps(std::numeric_limits<float>::min());
    const __m128 highest = _mm_set1_ps(std::numeric_limits<float>::max());
    const __m128i sqrt_half = _mm_set1_epi32(static_cast<int>(kSqrtHalfBits));
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_add_ps(g, _mm_loadu_ps(in + i));
        const __m128 normal = _mm_and_ps(_mm_cmpge_ps(v, lowest), _mm_cmple_ps(v, highest));
        if (_mm_movemask_ps(normal) != 0xF) {
            alignas(16) float lanes[4];
            _mm_store_ps(lanes, v);
            for (std::size_t j = 0; j < 4; ++j) out[i + j] = log_of_float(lanes[j]);
            continue;
        }
        const __m128i bits = _mm_castps_si128(v);
        const __m128i e = _mm_srai_epi32(_mm_sub_epi32(bits, sqrt_half), 23);
        const __m128 m = _mm_castsi128_ps(_mm_sub_epi32(bits, _mm_slli_epi32(e, 23)));
        const __m128d low = log_reduced(_mm_cvtps_pd(m), _mm_cvtepi32_pd(e));
        const __m128d high =
            log_reduced(_mm_cvtps_pd(_mm_movehl_ps(m, m)), _mm_cvtepi32_pd(_mm_shuffle_epi32(e, _MM_SHUFFLE(3, 2, 3, 2))));
        _mm_storeu_ps(out + i, _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
    }
#endif
    for (; i < n; ++i) out[i] = log_of_float(guard + in[i]);
}

// Frames per block of the fused feature loop: 16 powers of one bin fill four
// SSE registers, and a block of 257 bins stays in the first-level cache.
constexpr std::size_t kFrameBlock = 16;

// energy[j] = sum over the band's bins k, ascending, of weight[k] * block[k][j]
// for the kFrameBlock frames j of a bin-major block, each product and sum
// rounded to a float (no fused multiply-add).
void block_energies(const float* weight, BinRange range, const float* block, float* energy) {
#if defined(__SSE2__)
    static_assert(kFrameBlock == 16);
    __m128 e0 = _mm_setzero_ps(), e1 = _mm_setzero_ps(), e2 = _mm_setzero_ps(), e3 = _mm_setzero_ps();
    for (std::size_t k = range.begin; k < range.end; ++k) {
        const __m128 w = _mm_set1_ps(weight[k]);
        const float* p = block + k * kFrameBlock;
        e0 = _mm_add_ps(e0, _mm_mul_ps(w, _mm_loadu_ps(p)));
        e1 = _mm_add_ps(e1, _mm_mul_ps(w, _mm_loadu_ps(p + 4)));
        e2 = _mm_add_ps(e2, _mm_mul_ps(w, _mm_loadu_ps(p + 8)));
        e3 = _mm_add_ps(e3, _mm_mul_ps(w, _mm_loadu_ps(p + 12)));
    }
    _mm_storeu_ps(energy, e0);
    _mm_storeu_ps(energy + 4, e1);
    _mm_storeu_ps(energy + 8, e2);
    _mm_storeu_ps(energy + 12, e3);
#else
    for (std::size_t j = 0; j < kFrameBlock; ++j) energy[j] = 0.0f;
    for (std::size_t k = range.begin; k < range.end; ++k) {
        const float* p = block + k * kFrameBlock;
        for (std::size_t j = 0; j < kFrameBlock; ++j) energy[j] += weight[k] * p[j];
    }
#endif
}

}  // namespace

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
    log_guarded(values.data.data(), out.data.data(), values.data.size(), guard);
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

    // The steps power -> filterbank product -> log -> transpose run on blocks
    // of frames: each element gets exactly the arithmetic of the separate
    // steps, nothing larger than the result is held, and the product's inner
    // loop runs across the block's frames, contiguous in a bin-major block.
    const std::size_t frames = samples.size() / hop;
    const std::size_t bands = filterbank.rows;
    Matrix features(frames, bands);
    const auto ranges = nonzero_ranges(filterbank);
    FrameCutter cutter(samples, n_fft, hop, config.win_length);
    FftScratch scratch;
    std::vector<std::complex<float>> spectrum(bins);
    std::vector<float> block(bins * kFrameBlock, 0.0f);
    std::vector<float> sums(bands, 0.0f);
    for (std::size_t first = 0; first < frames; first += kFrameBlock) {
        const std::size_t count = std::min(kFrameBlock, frames - first);
        for (std::size_t j = 0; j < count; ++j) {
            if (auto ok = cache.fft_plan->forward(cutter.frame(first + j), spectrum, scratch); !ok) {
                return std::unexpected(ok.error());
            }
            for (std::size_t b = 0; b < bins; ++b) {
                const float re = spectrum[b].real();
                const float im = spectrum[b].imag();
                block[b * kFrameBlock + j] = re * re + im * im;
            }
        }
        // Columns past count hold an earlier block's powers and are dropped.
        for (std::size_t m = 0; m < bands; ++m) {
            float energy[kFrameBlock];
            block_energies(filterbank.data.data() + m * bins, ranges[m], block.data(), energy);
            log_guarded(energy, energy, kFrameBlock, kMelLogGuard);
            float* out = features.data.data() + first * bands + m;
            // Frames arrive in time order, so the band sums of the
            // normalisation can be taken here, saving a pass over the result.
            float sum = sums[m];
            for (std::size_t j = 0; j < count; ++j) {
                out[j * bands] = energy[j];
                sum += energy[j];
            }
            sums[m] = sum;
        }
    }
    samples = {};

    if (frames >= 2 && bands >= 1) normalise_bands(features, sums);
    return features;
}

}  // namespace wrenlet
