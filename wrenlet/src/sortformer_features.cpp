// The diarizer's log-mel features: centred 512-point frames every 160
// samples, a bf16-rounded Hann window, no normalisation.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>

#include "mel_support.hpp"
#include "sortformer_internal.hpp"
#include "wrenlet/sortformer.hpp"

namespace wrenlet {

namespace {

constexpr std::size_t kFftSize = 512;
constexpr std::size_t kBins = kFftSize / 2 + 1;
constexpr std::size_t kHop = 160;
constexpr std::size_t kWinLength = 400;
// Zeros on each side of the signal, so frame t is centred on sample 160 t.
constexpr std::size_t kEdgePad = kFftSize / 2;
// Where the 400 window values sit inside the 512-point frame.
constexpr std::size_t kWinOffset = (kFftSize - kWinLength) / 2;
constexpr float kPreemphasis = 0.97f;
// Frames whose mel energies wait for the log step together: the shared log
// step is vectorised, and a block keeps the waiting energies small.
constexpr std::size_t kLogBlock = 64;


}  // namespace

std::array<float, 512> sortformer_window() {
    std::array<float, kFftSize> window{};
    for (std::size_t i = 0; i < kWinLength; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                              static_cast<double>(kWinLength - 1));
        window[kWinOffset + i] = round_to_bf16(static_cast<float>(w));
    }
    return window;
}

Result<Matrix> sortformer_features(const Matrix& filterbank, std::vector<float> mono) {
    const std::size_t n = mono.size();
    std::vector<float> x = pre_emphasis(mono, kPreemphasis);
    std::vector<float>().swap(mono);

    const std::size_t frames = n / kHop + 1;
    const std::size_t bands = filterbank.rows;
    const std::size_t bins = std::min(filterbank.cols, kBins);
    const auto window = sortformer_window();
    const auto spans = nonzero_ranges(filterbank);
    const FftPlan plan(kFftSize);
    FftScratch scratch;
    std::array<float, kFftSize> frame{};
    std::array<std::complex<float>, kBins> spectrum{};
    std::array<float, kBins> power{};

    Matrix features(frames, bands);
    Matrix energies(kLogBlock, bands);
    for (std::size_t t = 0; t < frames; ++t) {
        // Frame t covers signal samples [160 t - 256, 160 t + 256); the 256
        // zeros of padding on each side are never materialised.
        const std::ptrdiff_t origin = static_cast<std::ptrdiff_t>(t * kHop) - static_cast<std::ptrdiff_t>(kEdgePad);
        const bool inside = origin + static_cast<std::ptrdiff_t>(kWinOffset) >= 0 &&
                            origin + static_cast<std::ptrdiff_t>(kWinOffset + kWinLength) <= static_cast<std::ptrdiff_t>(n);
        if (inside) {
            const float* source = x.data() + origin;
            for (std::size_t i = kWinOffset; i < kWinOffset + kWinLength; ++i) frame[i] = source[i] * window[i];
        } else {
            for (std::size_t i = kWinOffset; i < kWinOffset + kWinLength; ++i) {
                const std::ptrdiff_t at = origin + static_cast<std::ptrdiff_t>(i);
                const float sample = at >= 0 && at < static_cast<std::ptrdiff_t>(n) ? x[static_cast<std::size_t>(at)] : 0.0f;
                frame[i] = sample * window[i];
            }
        }
        if (auto ok = plan.forward(frame, spectrum, scratch); !ok) {
            // The plan's own errors may already read "FFT failed: ...".
            const std::string& cause = ok.error().cause();
            if (cause.starts_with("FFT failed: ")) return fail(ErrorKind::Audio, cause);
            return fail(ErrorKind::Audio, fmt::format("FFT failed: {}", cause));
        }
        for (std::size_t k = 0; k < kBins; ++k)
            power[k] = spectrum[k].real() * spectrum[k].real() + spectrum[k].imag() * spectrum[k].imag();
        auto out = energies.row(t % kLogBlock);
        for (std::size_t m = 0; m < bands; ++m) {
            const auto weights = filterbank.row(m);
            float energy = 0.0f;
            for (std::size_t k = spans[m].begin; k < std::min(spans[m].end, bins); ++k) energy += weights[k] * power[k];
            out[m] = energy;
        }
        // The same log step as the transcription features, so both feature
        // paths round their logarithms alike.
        if (t % kLogBlock == kLogBlock - 1 || t + 1 == frames) {
            const std::size_t first = t - t % kLogBlock;
            const std::size_t count = t - first + 1;
            energies.rows = count;
            energies.data.resize(count * bands);
            const Matrix logged = apply_log_guard(energies, kMelLogGuard);
            std::copy(logged.data.begin(), logged.data.end(),
                      features.data.begin() + static_cast<std::ptrdiff_t>(first * bands));
        }
    }
    return features;
}

Result<Matrix> Sortformer::features(std::vector<float> mono) const {
    return sortformer_features(filterbank_, std::move(mono));
}

}  // namespace wrenlet
