// Forward real FFT on top of kissfft's complex transform.
//
// kissfft's own real transform keeps a scratch buffer inside its config and
// writes it on every call, so one config cannot serve two threads. The complex
// transform with distinct input and output buffers only reads its config, so
// the plan keeps one of those (n/2 points for even n) plus the twiddles of the
// final split, and every per-call buffer lives in the caller's FftScratch.
#include <kissfft/kiss_fft.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    if (impl_->complex_points > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        impl_->allocation_failed = true;
    } else if (impl_->complex_points > 1) {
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
        // Sample pairs become complex values: the layouts already agree.
        std::memcpy(static_cast<void*>(z), in.data(), n_ * sizeof(float));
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
    const float* zs = reinterpret_cast<const float*>(spectrum);
    float* xs = reinterpret_cast<float*>(out.data());
    std::size_t k = 1;
#if defined(__SSE2__)
    // Four bins at a time, with the partner bins m-k read backwards; the
    // operations are those of the scalar loop below, so results are identical.
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 minus_half = _mm_set1_ps(-0.5f);
    const __m128 sign = _mm_set1_ps(-0.0f);
    for (; k + 3 < m; k += 4) {
        const __m128 a01 = _mm_loadu_ps(zs + 2 * k);
        const __m128 a23 = _mm_loadu_ps(zs + 2 * k + 4);
        const __m128 b01 = _mm_loadu_ps(zs + 2 * (m - k - 3));
        const __m128 b23 = _mm_loadu_ps(zs + 2 * (m - k - 1));
        const __m128 a_re = _mm_shuffle_ps(a01, a23, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 a_im = _mm_shuffle_ps(a01, a23, _MM_SHUFFLE(3, 1, 3, 1));
        // Ascending m-k-3 .. m-k, then reversed to pair with k .. k+3.
        const __m128 b_re_up = _mm_shuffle_ps(b01, b23, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 b_im_up = _mm_shuffle_ps(b01, b23, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 b_re = _mm_shuffle_ps(b_re_up, b_re_up, _MM_SHUFFLE(0, 1, 2, 3));
        const __m128 b_im = _mm_xor_ps(sign, _mm_shuffle_ps(b_im_up, b_im_up, _MM_SHUFFLE(0, 1, 2, 3)));
        const __m128 even_re = _mm_mul_ps(half, _mm_add_ps(a_re, b_re));
        const __m128 even_im = _mm_mul_ps(half, _mm_add_ps(a_im, b_im));
        const __m128 odd_re = _mm_mul_ps(half, _mm_sub_ps(a_im, b_im));
        const __m128 odd_im = _mm_mul_ps(minus_half, _mm_sub_ps(a_re, b_re));
        const __m128 w_re = _mm_loadu_ps(tw_re + k);
        const __m128 w_im = _mm_loadu_ps(tw_im + k);
        const __m128 x_re = _mm_add_ps(even_re, _mm_sub_ps(_mm_mul_ps(w_re, odd_re), _mm_mul_ps(w_im, odd_im)));
        const __m128 x_im = _mm_add_ps(even_im, _mm_add_ps(_mm_mul_ps(w_re, odd_im), _mm_mul_ps(w_im, odd_re)));
        _mm_storeu_ps(xs + 2 * k, _mm_unpacklo_ps(x_re, x_im));
        _mm_storeu_ps(xs + 2 * k + 4, _mm_unpackhi_ps(x_re, x_im));
    }
#endif
    for (; k < m; ++k) {
        const float a_re = zs[2 * k];
        const float a_im = zs[2 * k + 1];
        const float b_re = zs[2 * (m - k)];
        const float b_im = -zs[2 * (m - k) + 1];
        const float even_re = 0.5f * (a_re + b_re);
        const float even_im = 0.5f * (a_im + b_im);
        const float odd_re = 0.5f * (a_im - b_im);
        const float odd_im = -0.5f * (a_re - b_re);
        xs[2 * k] = even_re + (tw_re[k] * odd_re - tw_im[k] * odd_im);
        xs[2 * k + 1] = even_im + (tw_re[k] * odd_im + tw_im[k] * odd_re);
    }
    return {};
}

}  // namespace wrenlet
