// Forward real FFT on top of kissfft's complex transform.
//
// kissfft's own real transform keeps a scratch buffer inside its config and
// writes it on every call, so one config cannot serve two threads. The complex
// transform with distinct input and output buffers only reads its config, so
// the plan keeps one of those (n/2 points for even n) plus the twiddles of the
// final split, and every per-call buffer lives in the caller's FftScratch.
#include <kissfft/kiss_fft.h>

#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "wrenlet/audio.hpp"

namespace wrenlet {

struct FftPlan::Impl {
    // Even n: n/2 points, fed with the samples packed pairwise as complex
    // values. Odd n: n points, fed with the real samples as they are. Null when
    // the transform is trivial (at most one complex point) or allocation failed.
    kiss_fft_cfg complex_cfg = nullptr;
    std::size_t complex_points = 0;
    bool allocation_failed = false;
    // e^(-2 pi i k / n) for k = 0 .. n/2, computed in 64 bits (even n only).
    std::vector<float> twiddle_re;
    std::vector<float> twiddle_im;

    ~Impl() { kiss_fft_free(complex_cfg); }
};

FftPlan::FftPlan(std::size_t n) : n_(n), impl_(std::make_unique<Impl>()) {
    const bool even = n % 2 == 0;
    impl_->complex_points = even ? n / 2 : n;
    if (impl_->complex_points > 1) {
        impl_->complex_cfg = kiss_fft_alloc(static_cast<int>(impl_->complex_points), 0, nullptr, nullptr);
        impl_->allocation_failed = impl_->complex_cfg == nullptr;
    }
    if (even) {
        const std::size_t half = n / 2;
        impl_->twiddle_re.resize(half + 1);
        impl_->twiddle_im.resize(half + 1);
        for (std::size_t k = 0; k <= half; ++k) {
            const double phase = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
            impl_->twiddle_re[k] = static_cast<float>(std::cos(phase));
            impl_->twiddle_im[k] = static_cast<float>(std::sin(phase));
        }
    }
}

FftPlan::~FftPlan() = default;

Result<void> FftPlan::forward(std::span<const float> in, std::span<std::complex<float>> out,
                              FftScratch& scratch) const {
    const std::size_t bins = n_ / 2 + 1;
    if (in.size() != n_) {
        return fail(ErrorKind::Audio, fmt::format("FFT failed: input of {} samples for a plan of {} points",
                                                  in.size(), n_));
    }
    if (out.size() != bins) {
        return fail(ErrorKind::Audio,
                    fmt::format("FFT failed: output of {} bins for a plan of {} bins", out.size(), bins));
    }
    if (impl_->allocation_failed) {
        return fail(ErrorKind::Audio, fmt::format("FFT failed: no memory for a plan of {} points", n_));
    }
    if (n_ == 0) {
        out[0] = {0.0f, 0.0f};
        return {};
    }

    const std::size_t points = impl_->complex_points;
    // First half: the transform's input, second half: its output.
    scratch.buffer.resize(2 * points);
    std::complex<float>* z = scratch.buffer.data();
    std::complex<float>* spectrum = z + points;
    if (n_ % 2 == 0) {
        for (std::size_t j = 0; j < points; ++j) z[j] = {in[2 * j], in[2 * j + 1]};
    } else {
        for (std::size_t j = 0; j < points; ++j) z[j] = {in[j], 0.0f};
    }
    if (impl_->complex_cfg != nullptr) {
        // std::complex<float> has the layout of two floats, as kiss_fft_cpx.
        kiss_fft(impl_->complex_cfg, reinterpret_cast<const kiss_fft_cpx*>(z),
                 reinterpret_cast<kiss_fft_cpx*>(spectrum));
    } else {
        spectrum[0] = z[0];
    }

    if (n_ % 2 != 0) {
        for (std::size_t k = 0; k < bins; ++k) out[k] = spectrum[k];
        return {};
    }

    // Split the transform Z of the packed even/odd samples into the real
    // transform: E[k] = (Z[k] + conj Z[m-k]) / 2, O[k] = (Z[k] - conj Z[m-k]) / 2i,
    // X[k] = E[k] + e^(-2 pi i k / n) O[k]. Written out in floats because
    // std::complex multiplication goes through the slow NaN-aware routine.
    const std::size_t m = points;
    const float z0_re = spectrum[0].real();
    const float z0_im = spectrum[0].imag();
    out[0] = {z0_re + z0_im, 0.0f};
    out[m] = {z0_re - z0_im, 0.0f};
    const float* tw_re = impl_->twiddle_re.data();
    const float* tw_im = impl_->twiddle_im.data();
    for (std::size_t k = 1; k < m; ++k) {
        const float a_re = spectrum[k].real();
        const float a_im = spectrum[k].imag();
        const float b_re = spectrum[m - k].real();
        const float b_im = -spectrum[m - k].imag();
        const float even_re = 0.5f * (a_re + b_re);
        const float even_im = 0.5f * (a_im + b_im);
        const float odd_re = 0.5f * (a_im - b_im);
        const float odd_im = -0.5f * (a_re - b_re);
        out[k] = {even_re + (tw_re[k] * odd_re - tw_im[k] * odd_im),
                  even_im + (tw_re[k] * odd_im + tw_im[k] * odd_re)};
    }
    return {};
}

}  // namespace wrenlet
