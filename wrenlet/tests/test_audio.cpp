#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "wrenlet/audio.hpp"

namespace wrenlet {
namespace {

const FeatureConfig kConfig;

const FeatureCache& cache() {
    static const FeatureCache c = FeatureCache::from_config(kConfig);
    return c;
}

// A deterministic signal with energy in every band: a chirp plus a tone.
std::vector<float> sweep(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        x[i] = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * (80.0 * t + 1500.0 * t * t)) +
                                  0.05 * std::sin(2.0 * std::numbers::pi * 3100.0 * t + 0.3));
    }
    return x;
}

// ---------------------------------------------------------------- FFT plan

std::vector<std::complex<double>> direct_dft(const std::vector<float>& x) {
    const std::size_t n = x.size();
    std::vector<std::complex<double>> out(n / 2 + 1);
    for (std::size_t k = 0; k < out.size(); ++k) {
        for (std::size_t j = 0; j < n; ++j) {
            const double phase = -2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
            out[k] += static_cast<double>(x[j]) * std::polar(1.0, phase);
        }
    }
    return out;
}

TEST(FftPlan, MatchesDirectDft) {
    // Even sizes go through the packed half-size transform and its split, with
    // radix 2, 3, 4, 5 and generic butterflies; odd ones through the full
    // complex transform; 1 and 2 need no transform at all.
    for (std::size_t n : {1u, 2u, 3u, 4u, 6u, 8u, 10u, 12u, 14u, 30u, 15u, 64u, 400u, 512u}) {
        std::vector<float> x(n);
        for (std::size_t j = 0; j < n; ++j) x[j] = static_cast<float>(std::sin(0.7 * j + 0.2) + 0.3 * std::cos(2.9 * j));
        FftPlan plan(n);
        EXPECT_EQ(plan.size(), n);
        FftScratch scratch;
        std::vector<std::complex<float>> out(n / 2 + 1);
        ASSERT_TRUE(plan.forward(x, out, scratch)) << "n=" << n;
        const auto expected = direct_dft(x);
        const double tolerance = 2e-6 * static_cast<double>(n) + 1e-6;
        for (std::size_t k = 0; k < out.size(); ++k) {
            EXPECT_NEAR(out[k].real(), expected[k].real(), tolerance) << "n=" << n << " bin " << k;
            EXPECT_NEAR(out[k].imag(), expected[k].imag(), tolerance) << "n=" << n << " bin " << k;
        }
    }
}

TEST(FftPlan, OnePlanServesSeveralThreads) {
    // A plan that wrote into itself during a transform would mix the threads'
    // frames and break the bit-for-bit agreement with the lone run.
    const FftPlan plan(512);
    std::vector<std::vector<float>> inputs(4);
    std::vector<std::vector<std::complex<float>>> alone(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        inputs[i] = sweep(512 * (i + 1));
        inputs[i].erase(inputs[i].begin(), inputs[i].end() - 512);
        FftScratch scratch;
        alone[i].resize(257);
        ASSERT_TRUE(plan.forward(inputs[i], alone[i], scratch));
    }
    std::vector<int> mismatches(inputs.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        threads.emplace_back([&, i] {
            FftScratch scratch;
            std::vector<std::complex<float>> out(257);
            for (int round = 0; round < 2000; ++round) {
                if (!plan.forward(inputs[i], out, scratch) || out != alone[i]) ++mismatches[i];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

TEST(FftPlan, WrongBufferSizesAreAudioErrors) {
    const FftPlan plan(8);
    FftScratch scratch;
    std::vector<float> seven(7), eight(8);
    std::vector<std::complex<float>> four(4), five(5);
    auto bad_input = plan.forward(seven, five, scratch);
    ASSERT_FALSE(bad_input);
    EXPECT_EQ(bad_input.error().kind(), ErrorKind::Audio);
    EXPECT_THAT(bad_input.error().cause(), ::testing::StartsWith("FFT failed: "));
    auto bad_output = plan.forward(eight, four, scratch);
    ASSERT_FALSE(bad_output);
    EXPECT_THAT(bad_output.error().cause(), ::testing::StartsWith("FFT failed: "));
}

// ---------------------------------------------------------------- signal steps

TEST(Downmix, AveragesGroupsAndDividesShortLastGroupByChannelCount) {
    struct Case {
        const char* name;
        std::vector<float> in;
        std::size_t channels;
        std::vector<float> out;
    };
    const Case cases[] = {
        {"stereo with lone last sample", {1, 3, 5}, 2, {2, 2.5f}},
        {"three channels", {1, 2, 3, 4, 5, 6}, 3, {2, 5}},
        {"three channels, short tail", {3, 3, 3, 6, 3}, 3, {3, 3}},
        {"mono unchanged", {1, -2, 3}, 1, {1, -2, 3}},
        {"empty", {}, 2, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(downmix(c.in, c.channels), c.out) << c.name;
}

TEST(PreEmphasis, UsesTheUnmodifiedPreviousSample) {
    struct Case {
        const char* name;
        std::vector<float> in;
        std::vector<float> out;
    };
    const float a = 0.97f;
    const Case cases[] = {
        {"constant", {1, 1, 1}, {1, 1.0f - a * 1.0f, 1.0f - a * 1.0f}},
        {"rising", {1, 2, 4}, {1, 2.0f - a * 1.0f, 4.0f - a * 2.0f}},
        {"single", {5}, {5}},
        {"empty", {}, {}},
        // A fused multiply-subtract gives 0x1.966edep+0 here.
        {"product rounded before the difference", {-0x1.6c616cp-1f, 0x1.cb6ac2p-1f}, {-0x1.6c616cp-1f, 0x1.966ee0p+0f}},
    };
    for (const auto& c : cases) EXPECT_EQ(pre_emphasis(c.in, a), c.out) << c.name;
    EXPECT_NEAR(pre_emphasis(std::vector<float>{1, 1, 1}, a)[2], 0.03f, 1e-7f);
}

TEST(StftPower, RejectsImpossibleFraming) {
    const FftPlan plan(512);
    const std::vector<float> x(1000, 0.5f);
    struct Case {
        const char* name;
        std::size_t n_fft, hop, win;
    };
    const Case cases[] = {
        {"zero hop", 512, 0, 400},
        {"window longer than the FFT", 512, 160, 513},
        {"plan of another size", 256, 160, 200},
    };
    for (const auto& c : cases) {
        auto r = stft_power(x, plan, c.n_fft, c.hop, c.win);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), ErrorKind::Audio) << c.name;
    }
}

TEST(StftPower, ZeroPaddedCentredFrames) {
    // Sample s sits at padded index s + 256; frame f weights padded indices
    // 160 f + 56 ... 160 f + 455 with w[0 .. 399]. A lone impulse's power is
    // w^2 in every bin, so bin powers show where each frame saw it. Frame count
    // is floor(len / hop): the tail of 159 samples gets no frame.
    const FftPlan plan(512);
    std::vector<float> x(479, 0.0f);
    x[0] = 1.0f;
    x[300] = 1.0f;
    auto power = stft_power(x, plan, 512, 160, 400);
    ASSERT_TRUE(power);
    ASSERT_EQ(power->rows, 257u);
    ASSERT_EQ(power->cols, 2u);
    const auto hann = [](std::size_t k) {
        return 0.5f - std::cos((static_cast<float>(k) * 6.2831855f) / 399.0f) * 0.5f;
    };
    // Frame 0: sample 0 at window position 200, sample 300 beyond the window.
    for (std::size_t bin : {0u, 1u, 100u, 256u}) EXPECT_FLOAT_EQ(power->at(bin, 0), hann(200) * hann(200)) << bin;
    // Frame 1: sample 0 at position 40 and sample 300 at 340, in phase at DC.
    const float dc = hann(40) + hann(340);
    EXPECT_NEAR(power->at(0, 1), dc * dc, 1e-6f);
    EXPECT_EQ(stft_power(std::vector<float>(159, 1.0f), plan, 512, 160, 400)->cols, 0u);
}

TEST(StftPower, OnePointWindowPassesItsSample) {
    // The Hann formula divides 0 by 0 for one point; the window is then 1, so
    // frame f of a 2-point FFT with hop 1 holds padded[f] = x[f - 1] alone.
    const FftPlan plan(2);
    auto power = stft_power(std::vector<float>{2.0f, 3.0f}, plan, 2, 1, 1);
    ASSERT_TRUE(power);
    ASSERT_EQ(power->rows, 2u);
    ASSERT_EQ(power->cols, 2u);
    EXPECT_EQ(power->data, (std::vector<float>{0.0f, 4.0f, 0.0f, 4.0f}));
}

// ---------------------------------------------------------------- filterbank

TEST(MelFilterbank, ShapeSignAndSilentDcColumn) {
    const Matrix fb = create_mel_filterbank(512, 128, 16000);
    ASSERT_EQ(fb.rows, 128u);
    ASSERT_EQ(fb.cols, 257u);
    for (std::size_t m = 0; m < fb.rows; ++m) {
        EXPECT_EQ(fb.at(m, 0), 0.0f) << "band " << m;
        float sum = 0.0f;
        for (std::size_t k = 0; k < fb.cols; ++k) {
            EXPECT_GE(fb.at(m, k), 0.0f) << "band " << m << " bin " << k;
            sum += fb.at(m, k);
        }
        // The narrowest bands (47 Hz) are still wider than a bin (31.25 Hz).
        EXPECT_GT(sum, 0.0f) << "band " << m;
    }
}

TEST(ApplyLogGuard, NaturalLogOfValuePlusGuard) {
    struct Case {
        const char* name;
        float x, guard, expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"zero energy", 0.0f, kMelLogGuard, std::log(0x1p-24f)},
        {"one", 1.0f, 0.0f, 0.0f},
        {"e squared", 7.389056f, 0.0f, 2.0f},
        {"zero without guard", 0.0f, 0.0f, -inf},
        {"infinity", inf, kMelLogGuard, inf},
        {"subnormal", 1e-40f, 0.0f, static_cast<float>(std::log(static_cast<double>(1e-40f)))},
    };
    // Each value sits in a group of four with normal neighbours and again
    // alone in the tail, the two paths of the vectorised logarithm.
    for (const auto& c : cases) {
        Matrix m(1, 5);
        m.data = {c.x, 2.0f, 3.0f, 4.0f, c.x};
        const Matrix out = apply_log_guard(m, c.guard);
        ASSERT_EQ(out.rows, 1u);
        ASSERT_EQ(out.cols, 5u);
        EXPECT_FLOAT_EQ(out.data[0], c.expected) << c.name;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out.data[4]), std::bit_cast<std::uint32_t>(out.data[0])) << c.name;
        EXPECT_EQ(out.data[1], static_cast<float>(std::log(2.0 + c.guard))) << c.name;
    }
    Matrix bad(1, 2);
    bad.data = {-1.0f, std::numeric_limits<float>::quiet_NaN()};
    for (float v : apply_log_guard(bad, 0.0f).data) EXPECT_TRUE(std::isnan(v));
    EXPECT_NEAR(std::log(kMelLogGuard), -16.6355f, 1e-4f);
}

TEST(ApplyLogGuard, CorrectlyRoundedAcrossTheRange) {
    // Energies from 0 to 1e12, log-spaced with an irregular step: the result
    // is the float nearest to the true logarithm of the float guard + x, but
    // for a handful of near-ties, which are then one unit in the last place off.
    Matrix m(1, 1 << 20);
    for (std::size_t i = 0; i < m.data.size(); ++i) {
        m.data[i] = static_cast<float>(std::exp(-30.0 + 57.6 * static_cast<double>(i) / m.data.size()));
    }
    m.data[0] = 0.0f;
    const Matrix out = apply_log_guard(m, kMelLogGuard);
    std::size_t off = 0;
    for (std::size_t i = 0; i < m.data.size(); ++i) {
        const float v = kMelLogGuard + m.data[i];
        const float nearest = static_cast<float>(std::log(static_cast<double>(v)));
        if (out.data[i] == nearest) continue;
        ++off;
        EXPECT_EQ(out.data[i], std::nextafter(nearest, out.data[i]))
            << "x = " << m.data[i] << ": " << out.data[i] << " for " << nearest;
    }
    EXPECT_LE(off, 10u);
    // Alone, a value takes the scalar path; it must give the same bits.
    for (std::size_t i = 0; i < m.data.size(); i += 251) {
        Matrix one(1, 1);
        one.data = {m.data[i]};
        ASSERT_EQ(apply_log_guard(one, kMelLogGuard).data[0], out.data[i]) << "x = " << m.data[i];
    }
}

TEST(ApplyLogGuard, ExponentEdgesAgreeWithAWiderLogarithm) {
    // The vectorised logarithm splits a float into exponent and mantissa
    // itself: every power of two, its neighbours, and both ends of the normal
    // range must come out as the long double logarithm rounded to a float.
    struct Case {
        float x;
        const char* what;
    };
    std::vector<Case> cases;
    for (int e = -149; e <= 127; ++e) {
        const float p = std::ldexp(1.0f, e);
        cases.push_back({p, "power of two"});
        if (e >= -125) {
            cases.push_back({std::nextafter(p, 0.0f), "below a power of two"});
            cases.push_back({std::nextafter(p, std::numeric_limits<float>::infinity()), "above a power of two"});
        }
    }
    cases.push_back({std::numeric_limits<float>::max(), "largest float"});
    cases.push_back({std::numeric_limits<float>::min(), "smallest normal"});
    cases.push_back({std::nextafter(std::numeric_limits<float>::min(), 0.0f), "largest subnormal"});
    Matrix all(1, cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) all.data[i] = cases[i].x;
    const Matrix out = apply_log_guard(all, 0.0f);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const float expected = static_cast<float>(std::log(static_cast<long double>(cases[i].x)));
        EXPECT_EQ(out.data[i], expected) << cases[i].what << " " << std::hexfloat << cases[i].x;
        Matrix one(1, 1);
        one.data = {cases[i].x};
        EXPECT_EQ(apply_log_guard(one, 0.0f).data[0], expected) << "alone: " << std::hexfloat << cases[i].x;
    }
}

TEST(ApplyFilterbank, RefusesMismatchedShapes) {
    auto r = apply_filterbank(Matrix(2, 3), Matrix(4, 5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Audio);
    EXPECT_EQ(apply_filterbank(Matrix(2, 3), Matrix(3, 0))->rows, 2u);
}

// ---------------------------------------------------------------- extract_features

TEST(ExtractFeatures, RefusesOtherSampleRates) {
    auto r = extract_features(std::vector<float>(16000, 0.1f), 44100, 1, kConfig, cache());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Audio);
    EXPECT_EQ(r.error().cause(), "Audio sample rate 44100 doesn't match expected 16000. Please resample your audio first.");
}

// The whole pipeline as separate public steps with a dense product, to hold
// the fused frame loop of extract_features to the same arithmetic bit for bit.
Matrix stepwise(std::vector<float> samples, std::uint16_t channels) {
    if (channels > 1) samples = downmix(samples, channels);
    samples = pre_emphasis(samples, kConfig.preemphasis);
    const Matrix power = *stft_power(samples, *cache().fft_plan, 512, 160, 400);
    const Matrix& fb = cache().mel_filterbank;
    Matrix mel(fb.rows, power.cols);
    for (std::size_t m = 0; m < fb.rows; ++m) {
        for (std::size_t t = 0; t < power.cols; ++t) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < fb.cols; ++k) sum += fb.at(m, k) * power.at(k, t);
            mel.at(m, t) = sum;
        }
    }
    EXPECT_EQ(apply_filterbank(fb, power)->data, mel.data);
    const Matrix logmel = apply_log_guard(mel, kMelLogGuard);
    Matrix out(logmel.cols, logmel.rows);
    for (std::size_t r = 0; r < out.rows; ++r)
        for (std::size_t c = 0; c < out.cols; ++c) out.at(r, c) = logmel.at(c, r);
    return out;
}

TEST(ExtractFeatures, FramesAndNormalisationByLength) {
    struct Case {
        const char* name;
        std::size_t samples;
        std::size_t frames;
    };
    const Case cases[] = {
        {"empty", 0, 0}, {"159 samples", 159, 0}, {"160 samples", 160, 1},
        {"320 samples", 320, 2}, {"479 samples", 479, 2},
    };
    for (const auto& c : cases) {
        const auto x = sweep(c.samples);
        auto r = extract_features(x, 16000, 1, kConfig, cache());
        ASSERT_TRUE(r) << c.name;
        ASSERT_EQ(r->rows, c.frames) << c.name;
        ASSERT_EQ(r->cols, 128u) << c.name;
        const Matrix plain = stepwise(x, 1);
        if (c.frames == 1) {
            EXPECT_EQ(r->data, plain.data) << c.name << ": one frame stays unnormalised";
        }
        if (c.frames == 2) {
            // Two values per band, mean m and half-difference d: normalised to
            // +-d / (|d| sqrt 2 + eps), equal magnitude and opposite sign.
            for (std::size_t j = 0; j < 128; ++j) {
                const float a = r->at(0, j), b = r->at(1, j);
                EXPECT_NEAR(a, -b, 1e-4f) << c.name << " band " << j;
                if (std::abs(plain.at(0, j) - plain.at(1, j)) > 1e-2f) {
                    EXPECT_NEAR(std::abs(a), std::sqrt(0.5f), 1e-3f) << c.name << " band " << j;
                }
            }
        }
    }
}

TEST(ExtractFeatures, SilenceGivesTheGuardLog) {
    const float floor = std::log(kMelLogGuard);
    auto one = extract_features(std::vector<float>(160, 0.0f), 16000, 1, kConfig, cache());
    ASSERT_TRUE(one);
    EXPECT_EQ(one->data, std::vector<float>(128, floor));
    EXPECT_EQ(stepwise(std::vector<float>(1600, 0.0f), 1).data, std::vector<float>(10 * 128, floor));
    // Two equal values have an exact mean: (x - mean) / (0 + eps) is 0.
    auto two = extract_features(std::vector<float>(320, 0.0f), 16000, 1, kConfig, cache());
    ASSERT_TRUE(two);
    EXPECT_EQ(two->data, std::vector<float>(2 * 128, 0.0f));
    // Over more frames the spread of a constant band is only the rounding of
    // its float mean, and the result stays finite and constant.
    auto many = extract_features(std::vector<float>(1600, 0.0f), 16000, 1, kConfig, cache());
    ASSERT_TRUE(many);
    for (float v : many->data) {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_EQ(v, many->data[0]);
    }
}

TEST(ExtractFeatures, FusedLoopEqualsTheSeparateSteps) {
    for (std::uint16_t channels : {1, 2, 3}) {
        const auto x = sweep(16000 + 77);
        auto fused = extract_features(x, 16000, channels, kConfig, cache());
        ASSERT_TRUE(fused);
        Matrix expected = stepwise(x, channels);
        // Normalise the stepwise result with the textbook loops, column by column.
        const std::size_t T = expected.rows;
        for (std::size_t j = 0; j < expected.cols; ++j) {
            float sum = 0.0f;
            for (std::size_t t = 0; t < T; ++t) sum += expected.at(t, j);
            const float mean = sum / static_cast<float>(T);
            float sq = 0.0f;
            for (std::size_t t = 0; t < T; ++t) sq += (expected.at(t, j) - mean) * (expected.at(t, j) - mean);
            const float scale = std::sqrt(sq / static_cast<float>(T - 1)) + 1e-5f;
            for (std::size_t t = 0; t < T; ++t) expected.at(t, j) = (expected.at(t, j) - mean) / scale;
        }
        EXPECT_EQ(fused->rows, expected.rows) << channels << " channels";
        EXPECT_EQ(fused->data, expected.data) << channels << " channels";
    }
}

// ---------------------------------------------------------------- independent reference
//
// features_reference.py computes the same recipe in float64 numpy, with no
// code in common with the library; its signal has silence, then a chirp with
// noise up to the last sample. The float32 library stays within 7e-5 (mean
// 6e-7) of it. Faults put into the library on purpose, and what they gave
// (worst / mean error of the mono case, every one failing here):
//   periodic instead of symmetric Hann (divide by W)     0.077 / 1.4e-3
//   no centre padding                                    3.7   / 0.25
//   reflection instead of zero padding                   6e-3  / 1.4e-6
//   guard 1e-10 instead of 2^-24                         0.92  / 0.063
//   variance divided by T instead of T - 1               6.7e-3 / 1.7e-3
//   window at offset 0 instead of (N - W) / 2            2.5   / 0.12
//   band edges over M instead of M + 1 intervals         1.2   / 0.074 (and the filterbank)
//   HTK mel scale                                        2.4   / 0.22  (and the filterbank)
//   no area normalisation                                0.55  / 0.041 (and the filterbank)
//   pre-emphasis from the emphasised previous sample     1.3   / 0.024
//   magnitude instead of power                           1.3   / 0.095
// The normalisation epsilon is too small to show against these spreads; the
// silence test catches its absence (0 / 0).

std::vector<char> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
std::vector<T> read_array(const std::filesystem::path& path) {
    const auto bytes = read_file(path);
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

constexpr double kMaxError = 2e-4;
constexpr double kMeanError = 3e-6;

class FeatureReference : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::filesystem::path(std::filesystem::path(::testing::TempDir()) /
                                         fmt::format("wrenlet-features-{}", ::getpid()));
        const std::string command = fmt::format("\"{}\" \"{}/features_reference.py\" \"{}\"", WRENLET_PYTHON,
                                                WRENLET_TEST_SOURCE, dir_->string());
        status_ = std::system(command.c_str());
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(*dir_, ec);
        delete dir_;
    }
    void SetUp() override { ASSERT_EQ(status_, 0) << "features_reference.py failed"; }

    static void compare_features(const char* name, std::uint16_t channels) {
        const auto samples = read_array<float>(*dir_ / fmt::format("{}.f32", name));
        const auto expected = read_array<double>(*dir_ / fmt::format("{}.f64", name));
        ASSERT_FALSE(samples.empty());
        auto features = extract_features(samples, 16000, channels, kConfig, cache());
        ASSERT_TRUE(features) << features.error().display();
        ASSERT_EQ(features->rows, samples.size() / channels / 160) << name;
        ASSERT_EQ(features->data.size(), expected.size()) << name;
        // The largest error bounds local faults (padding, one band), the mean
        // error the small systematic ones (a divisor, a window shape).
        double worst = 0.0, total = 0.0;
        std::size_t worst_at = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const double d = std::abs(static_cast<double>(features->data[i]) - expected[i]);
            total += d;
            if (!(d <= worst)) worst = d, worst_at = i;
        }
        const double mean = total / static_cast<double>(expected.size());
        EXPECT_LT(worst, kMaxError) << name << ": frame " << worst_at / 128 << " band " << worst_at % 128;
        EXPECT_LT(mean, kMeanError) << name;
        if (std::getenv("WRENLET_SHOW_ERRORS")) std::printf("%s: worst %.3g mean %.3g\n", name, worst, mean);
    }

    static std::filesystem::path* dir_;
    static int status_;
};

std::filesystem::path* FeatureReference::dir_ = nullptr;
int FeatureReference::status_ = -1;

TEST_F(FeatureReference, Filterbank) {
    const auto expected = read_array<double>(*dir_ / "filterbank.f64");
    const Matrix& fb = cache().mel_filterbank;
    ASSERT_EQ(expected.size(), fb.data.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(fb.data[i], expected[i], 1e-6 * std::abs(expected[i]) + 1e-12)
            << "band " << i / fb.cols << " bin " << i % fb.cols;
    }
}

TEST_F(FeatureReference, MonoChirpWithNoiseAndSilence) { compare_features("mono", 1); }

TEST_F(FeatureReference, InterleavedStereo) { compare_features("stereo", 2); }

}  // namespace
}  // namespace wrenlet
