// Diarizer: loading and metadata, profile, features, streaming arithmetic and
// state, refused model outputs, and sound-to-speaker end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "diar_synth.hpp"
#include "sortformer_internal.hpp"
#include "wrenlet/sortformer.hpp"

namespace wrenlet {
namespace {

using testing::synthesise_turns;
using testing::Turn;

// Reproducible white noise in [-0.5, 0.5) from a linear congruential generator.
std::vector<float> uniform_noise(std::size_t n, std::uint32_t seed) {
    std::vector<float> samples(n);
    for (float& s : samples) {
        seed = seed * 1664525u + 1013904223u;
        s = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
    }
    return samples;
}

// Rule of the test models (make_sortformer_models.py).
constexpr float kThreshold = -6.0f;
constexpr float kSilence = -16.635532f;

constexpr StreamingConfig kServerProfile{340, 40, 40, 300, 264};
constexpr PostProcessingConfig kServerPost{1, 0.5f, 0.5f, 0.0f, 0.0f, 0.1f, 0.0f};

std::string model_path(const std::string& name) { return std::string(WRENLET_TEST_MODELS) + "/" + name; }

Sortformer load(const std::string& name) {
    auto sf = load_sortformer(model_path(name), std::nullopt, kServerPost);
    if (!sf) throw std::runtime_error(name + ": " + sf.error().display());
    return std::move(*sf);
}

Sortformer load_server(const std::string& name = "diar_tones.onnx") {
    Sortformer sf = load(name);
    if (!sf.set_profile(kServerProfile)) throw std::runtime_error("set_profile");
    return sf;
}

// Samples giving exactly `frames` feature frames.
std::size_t samples_for_frames(std::size_t frames) { return (frames - 1) * 160; }

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The test model's speaker energies of one feature row (max over 16 bands).
std::array<float, 8> group_energy(std::span<const float> row) {
    std::array<float, 8> out{};
    for (std::size_t k = 0; k < 8; ++k)
        out[k] = *std::max_element(row.begin() + static_cast<std::ptrdiff_t>(16 * k),
                                   row.begin() + static_cast<std::ptrdiff_t>(16 * k + 16));
    return out;
}

// ---- loading and metadata ----

struct MetaCase {
    const char* file;
    StreamingConfig profile;  // chunk_len, right_context, fifo_len, period, spkcache_len
    std::vector<float> sil_head;  // expected first values of sil_emb, the rest zero
    bool sil_all = false;         // the head value fills all 512
};

TEST(SortformerLoad, MetadataTable) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const StreamingConfig defaults{340, 40, 40, 300, 264};
    auto with_chunk = [&](std::uint64_t c) { StreamingConfig p = defaults; p.chunk_len = c; return p; };
    const std::vector<MetaCase> cases{
        {"diar_nometa.onnx", defaults, {}},
        {"diar_tones.onnx", defaults, {kSilence}, true},
        {"diar_meta_plus.onnx", {300, 3, 7, 9, 16}, {}},
        {"diar_meta_zeros.onnx", with_chunk(300), {}},
        {"diar_meta_lead_blank.onnx", defaults, {}},
        {"diar_meta_trail_blank.onnx", defaults, {}},
        {"diar_meta_minus.onnx", defaults, {}},
        {"diar_meta_exponent.onnx", defaults, {}},
        {"diar_meta_lone_plus.onnx", defaults, {}},
        {"diar_meta_lone_minus.onnx", defaults, {}},
        {"diar_meta_empty.onnx", defaults, {}},
        {"diar_meta_double_plus.onnx", defaults, {}},
        {"diar_meta_u64_max.onnx", with_chunk(kMax), {}},
        {"diar_meta_u64_over.onnx", defaults, {}},
        {"diar_meta_zero.onnx", with_chunk(0), {}},
        {"diar_meta_sil_511.onnx", defaults, {}},
        {"diar_meta_sil_513.onnx", defaults, {}},
        {"diar_meta_sil_empty_piece.onnx", defaults, {0.5f}, true},
        {"diar_meta_sil_bad_piece.onnx", defaults, {0.5f}, true},
        {"diar_meta_sil_unicode_blank.onnx", defaults, {0.5f}, true},
        {"diar_meta_sil_mixed.onnx", defaults, {-0.15f, 2.0f, std::numeric_limits<float>::infinity()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Sortformer sf = load(c.file);
        const StreamingConfig p = sf.profile();
        EXPECT_EQ(p.chunk_len, c.profile.chunk_len);
        EXPECT_EQ(p.right_context, c.profile.right_context);
        EXPECT_EQ(p.fifo_len, c.profile.fifo_len);
        EXPECT_EQ(p.spkcache_update_period, c.profile.spkcache_update_period);
        EXPECT_EQ(p.spkcache_len, c.profile.spkcache_len);
        ASSERT_EQ(sf.sil_emb().size(), 512u);
        for (std::size_t i = 0; i < 512; ++i) {
            const float expected = c.sil_all ? c.sil_head[0] : i < c.sil_head.size() ? c.sil_head[i] : 0.0f;
            ASSERT_EQ(sf.sil_emb()[i], expected) << "index " << i;
        }
        EXPECT_FALSE(sf.fixed_shape());
        EXPECT_EQ(sf.spkcache().rows, 0u);
        EXPECT_EQ(sf.fifo().rows, 0u);
        EXPECT_FALSE(sf.spkcache_preds().has_value());
    }
}

TEST(SortformerLoad, FilterbankIsBf16Rounded) {
    Sortformer sf = load("diar_tones.onnx");
    ASSERT_EQ(sf.filterbank().rows, 128u);
    ASSERT_EQ(sf.filterbank().cols, 257u);
    float total = 0.0f;
    for (float v : sf.filterbank().data) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(v) & 0xFFFFu, 0u);
        total += v;
    }
    EXPECT_GT(total, 0.0f);
}

TEST(SortformerLoad, RefusedModels) {
    const std::string kText =
        "this ONNX has no preds_diar/preds_hires outputs; it looks like a Sortformer v2 export. Export Nemotron-3 "
        "Diarization with scripts/export_diar_sortformer";
    for (const char* file : {"diar_no_hires.onnx", "diar_prefixed.onnx"}) {
        SCOPED_TRACE(file);
        auto sf = load_sortformer(model_path(file), std::nullopt, kServerPost);
        ASSERT_FALSE(sf.has_value());
        EXPECT_EQ(sf.error(), Error(ErrorKind::Config, kText));
    }
    auto missing = load_sortformer(model_path("no_such_diarizer.onnx"), ModelConfig{}, kServerPost);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::OnnxRuntime);
}

TEST(SortformerLoad, FixedShapeNeedsAllThreeFixed) {
    EXPECT_TRUE(load("diar_fixed.onnx").fixed_shape());
    EXPECT_FALSE(load("diar_chunk_symbolic.onnx").fixed_shape());
}

TEST(SortformerLoad, SilEmbeddingPieces) {
    struct Case {
        const char* text;
        std::vector<float> expected;
    };
    const std::vector<Case> cases{
        {"", {}},
        {"1, 2,,x, 3", {1.0f, 2.0f, 3.0f}},
        {" -1.5e1 ,+.5,\t7.\n", {-15.0f, 0.5f, 7.0f}},
        {"1 2, 3", {3.0f}},
        {"+-1, 1e999, -1e-999", {std::numeric_limits<float>::infinity(), -0.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_sil_embedding(c.text), c.expected);
    }
}

TEST(SortformerLoad, Bf16Rounding) {
    struct Case {
        const char* name;
        float in;
        float out;
    };
    const std::vector<Case> cases{
        {"exact", 1.0f, 1.0f},
        {"half-way, lower even", 1.00390625f, 1.0f},
        {"half-way, upper even", 1.01171875f, 1.015625f},
        {"just below half-way", std::nextafter(1.00390625f, 0.0f), 1.0f},
        {"just above half-way", std::nextafter(1.00390625f, 2.0f), 1.0078125f},
        {"carry into exponent", std::nextafter(2.0f, 0.0f), 2.0f},
        {"negative", -1.01171875f, -1.015625f},
        {"zero", 0.0f, 0.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(round_to_bf16(c.in), c.out) << c.name;
}

// ---- profile ----

TEST(SortformerProfile, ChecksAndState) {
    Sortformer sf = load_server();
    ASSERT_TRUE(sf.predict_raw(std::vector<float>(16000 * 30, 0.0f), 16000, 1).has_value());
    ASSERT_GT(sf.spkcache().rows, 0u);
    const std::size_t cache_rows = sf.spkcache().rows;

    struct Case {
        const char* name;
        StreamingConfig profile;
        const char* error;
    };
    const std::vector<Case> refused{
        {"cache not a multiple of 8", {340, 40, 40, 300, 260}, "spkcache_len (260) must be a positive multiple of 8"},
        {"cache zero", {340, 40, 40, 300, 0}, "spkcache_len (0) must be a positive multiple of 8"},
        {"chunk zero reported first", {0, 40, 40, 300, 3}, "chunk_len must be > 0"},
    };
    for (const auto& c : refused) {
        auto ok = sf.set_profile(c.profile);
        ASSERT_FALSE(ok.has_value()) << c.name;
        EXPECT_EQ(ok.error(), Error(ErrorKind::Config, c.error)) << c.name;
        EXPECT_EQ(sf.profile().spkcache_len, 264u) << c.name;
        EXPECT_EQ(sf.profile().chunk_len, 340u) << c.name;
        EXPECT_EQ(sf.spkcache().rows, cache_rows) << c.name;
    }

    ASSERT_TRUE(sf.set_profile({12, 0, 0, 0, 8}).has_value());
    const StreamingConfig p = sf.profile();
    EXPECT_EQ(p.chunk_len, 12u);
    EXPECT_EQ(p.right_context, 0u);
    EXPECT_EQ(p.fifo_len, 0u);
    EXPECT_EQ(p.spkcache_update_period, 0u);
    EXPECT_EQ(p.spkcache_len, 8u);
    EXPECT_EQ(sf.spkcache().rows, 0u);
    EXPECT_EQ(sf.fifo().rows, 0u);
    EXPECT_EQ(sf.fifo_preds().rows, 0u);
    EXPECT_FALSE(sf.spkcache_preds().has_value());
}

// ---- features ----

TEST(SortformerFeatures, FrameCounts) {
    Sortformer sf = load("diar_tones.onnx");
    for (const auto& [samples, frames] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 1}, {159, 1}, {160, 2}, {1599, 10}, {1600, 11}}) {
        auto f = sf.features(std::vector<float>(samples, 0.25f));
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->rows, frames) << samples << " samples";
        EXPECT_EQ(f->cols, 128u);
    }
    auto silent = sf.features({});
    ASSERT_TRUE(silent.has_value());
    for (float v : silent->data) ASSERT_EQ(v, std::log(kMelLogGuard));
}

TEST(SortformerFeatures, WindowPlacement) {
    const auto w = sortformer_window();
    for (std::size_t i = 0; i < 56; ++i) ASSERT_EQ(w[i], 0.0f);
    for (std::size_t i = 456; i < 512; ++i) ASSERT_EQ(w[i], 0.0f);
    for (std::size_t i = 0; i < 400; ++i) {
        ASSERT_EQ(w[56 + i], w[455 - i]) << i;
        ASSERT_EQ(w[56 + i], round_to_bf16(w[56 + i]));
    }
    EXPECT_EQ(w[56], 0.0f);
    EXPECT_NEAR(w[56 + 200], 1.0f, 1e-4f);
}

// Independent reference: a double-precision DFT of the centred frame.
TEST(SortformerFeatures, MatchReferenceFrames) {
    Sortformer sf = load("diar_tones.onnx");
    const std::vector<float> samples = uniform_noise(1000, 12345);
    auto features = sf.features(samples);
    ASSERT_TRUE(features.has_value());
    ASSERT_EQ(features->rows, 7u);

    std::vector<double> x(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        x[i] = i == 0 ? samples[0] : static_cast<double>(samples[i]) - 0.97 * samples[i - 1];
    const auto window = sortformer_window();
    for (std::size_t t : {0u, 3u, 6u}) {
        std::vector<double> power(257);
        for (std::size_t k = 0; k < 257; ++k) {
            std::complex<double> acc = 0.0;
            for (std::size_t j = 0; j < 512; ++j) {
                const long idx = static_cast<long>(160 * t + j) - 256;
                if (idx < 0 || idx >= static_cast<long>(x.size())) continue;
                acc += x[static_cast<std::size_t>(idx)] * window[j] *
                       std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * j) / 512.0);
            }
            power[k] = std::norm(acc);
        }
        for (std::size_t m = 0; m < 128; ++m) {
            double energy = 0.0;
            for (std::size_t k = 0; k < 257; ++k) energy += sf.filterbank().at(m, k) * power[k];
            EXPECT_NEAR(features->at(t, m), std::log(energy + kMelLogGuard), 2e-3) << "frame " << t << " band " << m;
        }
    }
}

// The diarizer's features are the shared feature pieces composed: its own
// framing, then the FFT, the filterbank product and the log step the
// transcription features use, bit for bit.
TEST(SortformerFeatures, ComposeTheSharedSteps) {
    Sortformer sf = load("diar_tones.onnx");
    const std::vector<float> samples = uniform_noise(16000, 987654321);
    auto features = sf.features(samples);
    ASSERT_TRUE(features.has_value());
    const std::size_t frames = samples.size() / 160 + 1;
    ASSERT_EQ(features->rows, frames);

    const std::vector<float> x = pre_emphasis(samples, 0.97f);
    const auto window = sortformer_window();
    const FftPlan plan(512);
    FftScratch scratch;
    Matrix power(257, frames);
    std::vector<float> frame(512);
    std::vector<std::complex<float>> spectrum(257);
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t j = 0; j < 512; ++j) {
            const long idx = static_cast<long>(160 * t + j) - 256;
            const float v = idx >= 0 && idx < static_cast<long>(x.size()) ? x[static_cast<std::size_t>(idx)] : 0.0f;
            frame[j] = v * window[j];
        }
        ASSERT_TRUE(plan.forward(frame, spectrum, scratch).has_value());
        for (std::size_t k = 0; k < 257; ++k)
            power.at(k, t) = spectrum[k].real() * spectrum[k].real() + spectrum[k].imag() * spectrum[k].imag();
    }
    auto mel = apply_filterbank(sf.filterbank(), power);
    ASSERT_TRUE(mel.has_value());
    const Matrix logged = apply_log_guard(*mel, kMelLogGuard);
    std::size_t differing = 0;
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t m = 0; m < 128; ++m)
            if (std::bit_cast<std::uint32_t>(features->at(t, m)) != std::bit_cast<std::uint32_t>(logged.at(m, t)))
                ++differing;
    EXPECT_EQ(differing, 0u) << "of " << frames * 128 << " values";
}

// ---- streaming arithmetic ----

struct Recorded {
    std::vector<StepWindow> windows;
};

void record(Sortformer& sf, Recorded& r) {
    sf.set_run_observer([&r](const StepWindow& w, std::chrono::nanoseconds) { r.windows.push_back(w); });
}

TEST(SortformerStream, ChunkBoundaries) {
    struct Case {
        const char* name;
        std::size_t frames;
        std::vector<std::array<std::size_t, 3>> windows;  // padded chunk, S, F per run
    };
    const std::vector<Case> cases{
        {"no samples", 1, {{8, 0, 0}}},
        {"exactly one chunk", 2720, {{2720, 0, 0}}},
        {"one frame more", 2721, {{2728, 0, 0}, {8, 264, 40}}},
        {"four chunks", 3 * 2720 + 100, {{3040, 0, 0}, {3040, 264, 40}, {2824, 264, 40}, {104, 264, 40}}},
    };
    Sortformer sf = load_server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded r;
        record(sf, r);
        auto raw = sf.predict_raw(std::vector<float>(samples_for_frames(c.frames), 0.0f), 16000, 1);
        ASSERT_TRUE(raw.has_value()) << raw.error().display();
        EXPECT_EQ(raw->probabilities.rows, c.frames);
        EXPECT_EQ(raw->probabilities.cols, 8u);
        ASSERT_EQ(r.windows.size(), c.windows.size());
        for (std::size_t i = 0; i < c.windows.size(); ++i) {
            EXPECT_EQ(r.windows[i].chunk_frames, c.windows[i][0]) << "run " << i;
            EXPECT_EQ(r.windows[i].spkcache_rows, c.windows[i][1]) << "run " << i;
            EXPECT_EQ(r.windows[i].fifo_rows, c.windows[i][2]) << "run " << i;
        }
    }
}

TEST(SortformerStream, FixedShapePadsEveryChunk) {
    Sortformer sf = load_server("diar_fixed.onnx");
    Recorded r;
    record(sf, r);
    auto raw = sf.predict_raw(synthesise_turns({{2, 0.0, 1.0}}, 1.0), 16000, 1);
    ASSERT_TRUE(raw.has_value()) << raw.error().display();
    ASSERT_EQ(r.windows.size(), 1u);
    EXPECT_EQ(r.windows[0].chunk_frames, 3040u);
    EXPECT_EQ(raw->probabilities.rows, 101u);
    EXPECT_GT(raw->probabilities.at(50, 2), 0.9f);

    // Its cache and FIFO dimensions are fixed at 0: a second chunk cannot run.
    auto longer = sf.predict_raw(std::vector<float>(samples_for_frames(2721), 0.0f), 16000, 1);
    ASSERT_FALSE(longer.has_value());
    EXPECT_EQ(longer.error().kind(), ErrorKind::OnnxRuntime);
}

// The model treats frames at or past "chunk_lengths" as silence, so padded
// frames only stay silent when the step passes the valid length.
TEST(SortformerStream, StepPassesValidLength) {
    for (const char* file : {"diar_tones.onnx", "diar_fixed.onnx"}) {
        SCOPED_TRACE(file);
        Sortformer sf = load_server(file);
        auto features = sf.features(synthesise_turns({{4, 0.0, 1.0}}, 1.0));
        ASSERT_TRUE(features.has_value());
        ASSERT_EQ(features->rows, 101u);
        Matrix chunk = pad_chunk(*features, sf.fixed_shape(), 3040);
        EXPECT_EQ(chunk.rows, sf.fixed_shape() ? 3040u : 104u);
        for (std::size_t i = 101 * 128; i < chunk.data.size(); ++i) ASSERT_EQ(chunk.data[i], 0.0f);
        auto rows = sf.streaming_step(std::move(chunk), 101);
        ASSERT_TRUE(rows.has_value()) << rows.error().display();
        ASSERT_EQ(rows->rows, 104u);
        EXPECT_GT(rows->at(100, 4), 0.9f);
        for (std::size_t t = 101; t < 104; ++t) EXPECT_LT(rows->at(t, 4), 0.01f) << "frame " << t;
        // A short file never reaches the speaker cache.
        EXPECT_EQ(sf.fifo().rows, 13u);
        EXPECT_EQ(sf.fifo_preds().rows, 13u);
        EXPECT_EQ(sf.spkcache().rows, 0u);
        EXPECT_FALSE(sf.spkcache_preds().has_value());
    }
}

// FIFO row j must be encoder frame base + j of the recording: its embedding
// is the mean speaker energy of those 8 frames, its predictions follow from it.
void expect_fifo_holds(const Sortformer& sf, const Matrix& features, std::size_t base) {
    for (std::size_t j = 0; j < sf.fifo().rows; ++j) {
        std::array<float, 8> mean{};
        for (std::size_t f = 8 * (base + j); f < 8 * (base + j + 1); ++f) {
            const auto e = group_energy(features.row(f));
            for (std::size_t k = 0; k < 8; ++k) mean[k] += e[k] / 8.0f;
        }
        for (std::size_t k = 0; k < 8; ++k) {
            ASSERT_NEAR(sf.fifo().at(j, k), mean[k], 1e-3f) << "row " << j << " speaker " << k;
            ASSERT_NEAR(sf.fifo().at(j, 64 * 7 + k), mean[k], 1e-3f);
            ASSERT_NEAR(sf.fifo_preds().at(j, k), sigmoid(mean[k] - kThreshold), 1e-4f) << "row " << j;
        }
    }
}

Matrix frames_of(const Matrix& features, std::size_t begin, std::size_t end) {
    Matrix out(end - begin, features.cols);
    std::copy(features.data.begin() + static_cast<std::ptrdiff_t>(begin * features.cols),
              features.data.begin() + static_cast<std::ptrdiff_t>(end * features.cols), out.data.begin());
    return out;
}

TEST(SortformerStream, StateAfterFirstChunksOfLongFile) {
    Sortformer sf = load_server();
    // Speakers 1 and 5 over the FIFO's encoder frames 300..319 and 320..339
    // after the first chunk, speaker 6 over rows 10..39 after the second.
    auto samples = synthesise_turns(
        {{0, 0.0, 20.0}, {1, 24.0, 25.6}, {5, 25.6, 27.2}, {3, 27.2, 40.0}, {6, 52.0, 54.4}, {2, 56.0, 60.0}}, 60.0);
    auto features = sf.features(samples);
    ASSERT_TRUE(features.has_value());

    auto first = sf.streaming_step(frames_of(*features, 0, 3040), 3040);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->rows, 2720u);
    ASSERT_EQ(sf.fifo().rows, 40u);
    ASSERT_EQ(sf.fifo_preds().rows, 40u);
    ASSERT_EQ(sf.spkcache().rows, 264u);
    ASSERT_TRUE(sf.spkcache_preds().has_value());
    ASSERT_EQ(sf.spkcache_preds()->rows, 264u);
    expect_fifo_holds(sf, *features, 300);
    for (std::size_t j = 0; j < 40; ++j) EXPECT_GT(sf.fifo_preds().at(j, j < 20 ? 1 : 5), 0.9f) << "row " << j;

    auto second = sf.streaming_step(frames_of(*features, 2720, 5760), 3040);
    ASSERT_TRUE(second.has_value()) << second.error().display();
    ASSERT_EQ(second->rows, 2720u);
    // The step's rows are the chunk's own frames, not the cache's or FIFO's.
    EXPECT_LT(second->at(0, 0), 0.01f);     // 27.2 s: speaker 3
    EXPECT_GT(second->at(0, 3), 0.9f);
    EXPECT_GT(second->at(2500, 6), 0.9f);  // 52.2 s
    ASSERT_EQ(sf.fifo().rows, 40u);
    ASSERT_EQ(sf.spkcache().rows, 264u);
    ASSERT_EQ(sf.spkcache_preds()->rows, 264u);
    expect_fifo_holds(sf, *features, 340 + 300);
    for (std::size_t j = 0; j < 40; ++j)
        EXPECT_EQ(sf.fifo_preds().at(j, 6) > 0.9f, j >= 10) << "row " << j;

    // Every cache row keeps its own predictions (silence rows: zero).
    for (std::size_t t = 0; t < 264; ++t)
        for (std::size_t k = 0; k < 8; ++k)
            ASSERT_NEAR(sf.spkcache_preds()->at(t, k), sigmoid(sf.spkcache().at(t, k) - kThreshold), 1e-4f)
                << "row " << t;
}

// A FIFO that would end up shorter than the update period is emptied whole.
TEST(SortformerStream, PopNeverExceedsTheFifo) {
    Sortformer sf = load_server();
    auto features = sf.features(std::vector<float>(samples_for_frames(4001), 0.0f));
    ASSERT_TRUE(features.has_value());
    ASSERT_TRUE(sf.streaming_step(frames_of(*features, 0, 3040), 3040).has_value());
    auto last = sf.streaming_step(pad_chunk(frames_of(*features, 2720, 4001), false, 3040), 1281);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->rows, 8u * 161u);
    EXPECT_EQ(sf.fifo().rows, 0u);  // 40 + 161 rows, all popped
    EXPECT_EQ(sf.fifo_preds().rows, 0u);
    EXPECT_EQ(sf.spkcache().rows, 264u);
}

TEST(SortformerStream, MalformedOutputsAreModelErrors) {
    for (const char* file : {"diar_no_embs.onnx", "diar_short_diar.onnx", "diar_short_hires.onnx",
                             "diar_short_embs.onnx", "diar_narrow_diar.onnx", "diar_narrow_embs.onnx"}) {
        SCOPED_TRACE(file);
        Sortformer sf = load_server(file);
        auto raw = sf.predict_raw(synthesise_turns({{0, 0.0, 1.0}}, 1.0), 16000, 1);
        ASSERT_FALSE(raw.has_value());
        EXPECT_EQ(raw.error().kind(), ErrorKind::Model) << raw.error().display();
    }
}

TEST(SortformerStream, InputChecks) {
    Sortformer sf = load_server();
    ASSERT_TRUE(sf.predict_raw(std::vector<float>(16000 * 30, 0.0f), 16000, 1).has_value());
    const std::size_t fifo_rows = sf.fifo().rows;

    auto wrong_rate = sf.diarize(std::vector<float>(44100, 0.0f), 44100, 1);
    ASSERT_FALSE(wrong_rate.has_value());
    EXPECT_EQ(wrong_rate.error(), Error(ErrorKind::Audio, "Expected 16000 Hz, got 44100 Hz"));
    EXPECT_EQ(sf.fifo().rows, fifo_rows);

    // A stereo file with an odd sample count: the mono count is the downmix's.
    std::vector<float> stereo(32001, 0.0f);
    const std::size_t mono = downmix(stereo, 2).size();
    auto raw = sf.predict_raw(stereo, 16000, 2);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->n_samples, mono);
    EXPECT_EQ(raw->probabilities.rows, mono / 160 + 1);

    // A chunk length of 0 from the file is refused, not divided by.
    Sortformer zero = load("diar_meta_zero.onnx");
    auto refused = zero.predict_raw(std::vector<float>(1600, 0.0f), 16000, 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error(ErrorKind::Config, "chunk_len must be > 0"));

    // The largest chunk length the file can give is one chunk, not an overflow.
    Sortformer huge = load("diar_meta_u64_max.onnx");
    auto whole = huge.predict_raw(synthesise_turns({{7, 0.0, 2.0}}, 2.0), 16000, 1);
    ASSERT_TRUE(whole.has_value()) << whole.error().display();
    ASSERT_EQ(whole->probabilities.rows, 201u);
    EXPECT_GT(whole->probabilities.at(100, 7), 0.9f);
    EXPECT_EQ(huge.fifo().rows, 26u);
}

TEST(SortformerStream, ConcatTime) {
    Matrix a(2, 3), b(1, 3), empty(0, 3);
    for (std::size_t i = 0; i < a.data.size(); ++i) a.data[i] = static_cast<float>(i);
    b.data = {9, 8, 7};
    const Matrix ab = concat_time(a, b);
    EXPECT_EQ(ab.rows, 3u);
    EXPECT_EQ(ab.data, (std::vector<float>{0, 1, 2, 3, 4, 5, 9, 8, 7}));
    EXPECT_EQ(concat_time(empty, b).data, b.data);
    EXPECT_EQ(concat_time(a, empty).data, a.data);
}

// ---- end to end ----

TEST(SortformerDiarize, ToneSpeakersGiveTheirTurns) {
    // 66 s: three chunks, so the FIFO fills, the cache grows and is compressed
    // twice. Includes a silent gap and an overlap.
    const std::vector<Turn> turns{
        {0, 0.5, 6.3},   {1, 6.3, 12.0},  {2, 12.4, 19.7}, {0, 19.7, 26.0}, {1, 26.0, 31.5},
        {2, 31.5, 38.0}, {0, 38.0, 47.0}, {3, 44.0, 46.0}, {1, 47.0, 55.5}, {2, 56.0, 65.0},
    };
    Sortformer sf = load_server();
    Recorded r;
    record(sf, r);
    auto segments = sf.diarize(synthesise_turns(turns, 66.0), 16000, 1);
    ASSERT_TRUE(segments.has_value()) << segments.error().display();
    EXPECT_EQ(r.windows.size(), 3u);
    EXPECT_EQ(sf.spkcache().rows, 264u);
    EXPECT_LE(sf.fifo().rows, 40u);

    std::vector<Turn> expected = turns;
    std::stable_sort(expected.begin(), expected.end(), [](const Turn& a, const Turn& b) {
        return a.start != b.start ? a.start < b.start : a.speaker < b.speaker;
    });
    ASSERT_EQ(segments->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const SpeakerSegment& s = (*segments)[i];
        EXPECT_EQ(s.speaker, expected[i].speaker) << "segment " << i;
        EXPECT_NEAR(static_cast<double>(s.start) / 16000.0, expected[i].start, 0.1) << "segment " << i;
        EXPECT_NEAR(static_cast<double>(s.end) / 16000.0, expected[i].end, 0.1) << "segment " << i;
    }
}


// ---- reading from a sample source ----

}  // namespace

// Segments in failure messages; defined beside the post-processing tests.
void PrintTo(const SpeakerSegment& s, std::ostream* os);

namespace {

// Hands out samples in reads of the given sizes in turn, never more than
// asked; fails instead once fail_at samples have been handed out, if set.
class ChoppedSource : public SampleSource {
public:
    ChoppedSource(std::vector<float> samples, std::vector<std::size_t> sizes,
                  std::optional<std::size_t> fail_at = std::nullopt)
        : samples_(std::move(samples)), sizes_(std::move(sizes)), fail_at_(fail_at) {}

    Result<std::size_t> read(std::span<float> out) override {
        ++reads;
        if (fail_at_ && at_ >= *fail_at_) return fail(ErrorKind::Io, "source gave out");
        std::size_t n = std::min({out.size(), sizes_[turn_++ % sizes_.size()], samples_.size() - at_});
        if (fail_at_) n = std::min(n, *fail_at_ - at_);
        std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
        at_ += n;
        return n;
    }

    std::size_t reads = 0;

private:
    std::vector<float> samples_;
    std::vector<std::size_t> sizes_;
    std::optional<std::size_t> fail_at_;
    std::size_t at_ = 0;
    std::size_t turn_ = 0;
};

// Irregular reads: single samples, a cut inside a channel group, whole blocks.
const std::vector<std::size_t> kChoppy{1, 3, 4099, 1 << 16, 77777};

TEST(SortformerSource, FeaturesEqualTheWholeFileAtEveryChunk) {
    struct Case {
        const char* name;
        std::size_t samples;
        std::uint16_t channels;
    };
    // Frame counts around the chunk edges of the server's profile (2720 new
    // frames, 320 of right context), a stereo file cut inside a group, and a
    // recording longer than the features computed ahead at once.
    const std::vector<Case> cases{
        {"no samples", 0, 1},
        {"less than a frame", 159, 1},
        {"one window", samples_for_frames(3040), 1},
        {"one chunk and one frame", samples_for_frames(2721), 1},
        {"one sample past a window reach", samples_for_frames(2720 + 3040) + 201, 1},
        {"four chunks", samples_for_frames(3 * 2720 + 100) + 77, 1},
        {"stereo, odd count", 2 * samples_for_frames(2 * 2720 + 5) + 1, 2},
        // Beyond the stretch of features computed ahead, twice.
        {"seven minutes", samples_for_frames(42000) + 99, 1},
    };
    constexpr std::size_t kNew = 2720, kWindow = 3040;
    Sortformer sf = load_server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> interleaved = uniform_noise(c.samples, static_cast<std::uint32_t>(c.samples));
        auto whole = sf.features(c.channels > 1 ? downmix(interleaved, c.channels) : interleaved);
        ASSERT_TRUE(whole.has_value());

        ChoppedSource source(interleaved, kChoppy);
        StreamedFeatures streamed(sf.filterbank(), source, c.channels);
        std::size_t chunks = 0;
        for (std::size_t begin = 0;; begin += kNew) {
            auto present = streamed.available(begin + 1);
            ASSERT_TRUE(present.has_value());
            if (*present <= begin) break;
            auto end = streamed.available(begin + kWindow);
            ASSERT_TRUE(end.has_value());
            EXPECT_EQ(*end, std::min(whole->rows, begin + kWindow));
            auto slice = streamed.slice(begin, *end);
            ASSERT_TRUE(slice.has_value());
            ASSERT_EQ(slice->rows, *end - begin);
            // Bit for bit: the same floats, not merely close ones.
            const auto first = whole->data.begin() + static_cast<std::ptrdiff_t>(begin * whole->cols);
            EXPECT_TRUE(std::equal(slice->data.begin(), slice->data.end(), first)) << "chunk " << chunks;
            ++chunks;
        }
        EXPECT_EQ(chunks, (whole->rows + kNew - 1) / kNew);
        EXPECT_EQ(streamed.mono_samples(), c.channels > 1 ? (c.samples + 1) / 2 : c.samples);
    }
}

// Turns every few seconds, with some straddling the ends of the chunks'
// new frames (every 27.2 s) and of their right context (3.2 s later), and
// overlaps.
std::vector<Turn> turns_across_chunk_edges(double seconds) {
    std::vector<Turn> turns;
    double t = 0.2;
    for (std::size_t i = 0; t < seconds - 1.0; ++i) {
        const double end = std::min(seconds - 0.3, t + 2.1 + static_cast<double>((i * 5) % 7) * 0.6);
        turns.push_back({i % 4, t, end});
        t = end + (i % 3 == 0 ? -0.5 : 0.3);
    }
    for (double edge = 27.2; edge + 1.0 < seconds; edge += 27.2) {
        turns.push_back({4, edge - 0.7, edge + 0.9});
        turns.push_back({5, edge + 2.6, edge + 4.1});
    }
    return turns;
}

TEST(SortformerSource, SegmentsEqualTheWholeFile) {
    struct Case {
        const char* name;
        PostProcessingConfig post;
        std::uint16_t channels;
    };
    const std::vector<Case> cases{
        {"server settings", kServerPost, 1},
        {"median filter, padding and merging", {5, 0.6f, 0.4f, 0.05f, 0.02f, 0.2f, 0.3f}, 1},
        {"stereo, even median window", {4, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f}, 2},
    };
    constexpr double kSeconds = 300.0;  // 12 chunks
    const std::vector<float> mono = synthesise_turns(turns_across_chunk_edges(kSeconds), kSeconds);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load_sortformer(model_path("diar_tones.onnx"), std::nullopt, c.post);
        ASSERT_TRUE(loaded.has_value());
        ASSERT_TRUE(loaded->set_profile(kServerProfile).has_value());
        // The second channel is silent: the downmix halves every sample.
        std::vector<float> interleaved;
        for (float s : mono) {
            interleaved.push_back(s);
            if (c.channels > 1) interleaved.push_back(0.0f);
        }
        Recorded whole_runs, streamed_runs;
        record(*loaded, whole_runs);
        auto whole = loaded->diarize(interleaved, 16000, c.channels);
        ASSERT_TRUE(whole.has_value()) << whole.error().display();
        record(*loaded, streamed_runs);
        ChoppedSource source(std::move(interleaved), kChoppy);
        auto streamed = loaded->diarize(source, 16000, c.channels);
        ASSERT_TRUE(streamed.has_value()) << streamed.error().display();

        EXPECT_EQ(*streamed, *whole);
        // The turns across the chunk edges are found whole.
        for (double edge = 27.2; edge + 1.0 < kSeconds; edge += 27.2) {
            const auto at = static_cast<std::uint64_t>(edge * 16000.0);
            EXPECT_TRUE(std::ranges::any_of(*streamed, [&](const SpeakerSegment& s) {
                return s.speaker == 4 && s.start < at - 8000 && s.end > at + 8000;
            })) << "edge at " << edge << " s";
        }
        ASSERT_EQ(streamed_runs.windows.size(), whole_runs.windows.size());
        for (std::size_t i = 0; i < whole_runs.windows.size(); ++i) {
            EXPECT_EQ(streamed_runs.windows[i].chunk_frames, whole_runs.windows[i].chunk_frames) << "run " << i;
            EXPECT_EQ(streamed_runs.windows[i].spkcache_rows, whole_runs.windows[i].spkcache_rows) << "run " << i;
            EXPECT_EQ(streamed_runs.windows[i].fifo_rows, whole_runs.windows[i].fifo_rows) << "run " << i;
        }
    }
}

TEST(SortformerSource, ErrorsAndState) {
    Sortformer sf = load_server();
    // A wrong rate is refused before anything is read.
    ChoppedSource unread(std::vector<float>(44100, 0.0f), kChoppy);
    auto wrong_rate = sf.diarize(unread, 44100, 1);
    ASSERT_FALSE(wrong_rate.has_value());
    EXPECT_EQ(wrong_rate.error(), Error(ErrorKind::Audio, "Expected 16000 Hz, got 44100 Hz"));
    EXPECT_EQ(unread.reads, 0u);

    // A source that fails a few minutes into a ten-minute recording ends the
    // call with its error, after the runs of the chunks before that point.
    Recorded r;
    record(sf, r);
    ChoppedSource failing(std::vector<float>(16000 * 600, 0.0f), kChoppy, 16000 * 240);
    auto failed = sf.diarize(failing, 16000, 1);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), Error(ErrorKind::Io, "source gave out"));
    EXPECT_GE(r.windows.size(), 1u);
    EXPECT_LT(r.windows.size(), 240u / 27);

    // A stop asked for before the third chunk ends the call there, with the
    // recording read only a few minutes ahead of the second chunk.
    std::stop_source stop;
    std::size_t runs = 0;
    sf.set_run_observer([&](const StepWindow&, std::chrono::nanoseconds) {
        if (++runs == 2) stop.request_stop();
    });
    ChoppedSource long_one(std::vector<float>(16000 * 600, 0.0f), {1 << 16});
    auto stopped = sf.diarize(long_one, 16000, 1, stop.get_token());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), Error::io(std::make_error_code(std::errc::operation_canceled)));
    EXPECT_EQ(runs, 2u);
    EXPECT_LT(long_one.reads * (1u << 16), 16000u * 300);

    // The next call starts from an empty state, as the whole-file one does.
    const std::vector<float> turn = synthesise_turns({{1, 0.2, 1.4}}, 2.0);
    ChoppedSource fresh(turn, kChoppy);
    auto streamed = sf.diarize(fresh, 16000, 1);
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(sf.spkcache().rows, 0u);
    EXPECT_EQ(*streamed, *sf.diarize(turn, 16000, 1));
    ASSERT_EQ(streamed->size(), 1u);
    EXPECT_EQ((*streamed)[0].speaker, 1u);
}

}  // namespace
}  // namespace wrenlet
