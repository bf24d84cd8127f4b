#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "wrenlet/sortformer_postprocess.hpp"

namespace wrenlet {

void PrintTo(const SpeakerSegment& s, std::ostream* os) {
    *os << "{" << s.start << ", " << s.end << ", speaker " << s.speaker << "}";
}

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint64_t kLongAudio = 1'000'000;

// The server's settings: no filter, one threshold, no padding, 100 ms minimum.
PostProcessingConfig server_config() {
    return {.median_window = 0,
            .onset = 0.5f,
            .offset = 0.5f,
            .pad_onset = 0.0f,
            .pad_offset = 0.0f,
            .min_duration_on = 0.1f,
            .min_duration_off = 0.0f};
}

PostProcessingConfig with(PostProcessingConfig c, auto change) {
    change(c);
    return c;
}

// T x 8 probabilities with the given columns (the rest zero).
Matrix speakers(std::vector<std::vector<float>> columns) {
    std::size_t frames = 0;
    for (const auto& c : columns) frames = std::max(frames, c.size());
    Matrix m(frames, 8);
    for (std::size_t k = 0; k < columns.size(); ++k) {
        for (std::size_t t = 0; t < columns[k].size(); ++t) m.at(t, k) = columns[k][t];
    }
    return m;
}

TEST(PostProcess, Cases) {
    const auto base = server_config();
    const auto no_min = with(base, [](auto& c) { c.min_duration_on = 0.0f; });
    const std::vector<float> alternating = {0.2f, 0.6f, 0.7f, 0.4f, 0.6f, 0.3f};
    const std::vector<float> gapped = {0.9f, 0.1f, 0.9f};

    struct Case {
        const char* name;
        PostProcessingConfig config;
        Matrix probabilities;
        std::uint64_t n_samples;
        std::vector<SpeakerSegment> expected;
    };
    const Case cases[] = {
        {"no frames", base, Matrix(0, 8), kLongAudio, {}},
        {"nothing above onset", no_min, speakers({{0.1f, 0.5f, 0.3f}}), kLongAudio, {}},
        {"equal thresholds, short runs dropped", base, speakers({alternating}), kLongAudio, {}},
        {"equal thresholds, short runs kept", no_min, speakers({alternating}), kLongAudio,
         {{160, 480, 0}, {640, 800, 0}}},
        {"a value equal to onset starts nothing", no_min, speakers({{0.5f, 0.5f}}), kLongAudio, {}},
        {"a value equal to offset ends nothing",
         with(no_min, [](auto& c) { c.onset = 0.6f; c.offset = 0.4f; }),
         speakers({{0.7f, 0.4f, 0.4f, 0.3f}}), kLongAudio, {{0, 480, 0}}},
        {"hysteresis keeps the run open between thresholds",
         with(no_min, [](auto& c) { c.onset = 0.6f; c.offset = 0.4f; }),
         speakers({{0.7f, 0.5f, 0.5f, 0.3f}}), kLongAudio, {{0, 480, 0}}},
        {"NaN neither starts nor ends a run", no_min, speakers({{kNaN, 0.9f, kNaN, 0.1f, kNaN}}), kLongAudio,
         {{160, 480, 0}}},
        {"a run open at the end is clipped to the audio", no_min, speakers({{0.1f, 0.9f, 0.9f}}), 400,
         {{160, 400, 0}}},
        {"clipping removes a segment past the audio", no_min, speakers({{0.1f, 0.1f, 0.9f}}), 320, {}},
        {"median window 3 uses the upper middle at the edges",
         with(no_min, [](auto& c) { c.median_window = 3; }), speakers({{0, 1, 0, 1, 1}}), kLongAudio,
         {{0, 160, 0}, {320, 800, 0}}},
        {"an even median window widens by one",
         with(no_min, [](auto& c) { c.median_window = 2; }), speakers({{0, 1, 0, 1, 1}}), kLongAudio,
         {{0, 160, 0}, {320, 800, 0}}},
        {"median window 1 filters nothing", with(no_min, [](auto& c) { c.median_window = 1; }),
         speakers({{0, 1, 0, 1, 1}}), kLongAudio, {{160, 320, 0}, {480, 800, 0}}},
        {"a median window longer than the audio", with(no_min, [](auto& c) { c.median_window = 1001; }),
         speakers({{0, 1, 0, 1, 1}}), kLongAudio, {{0, 800, 0}}},
        {"pad_onset cannot start before sample 0",
         with(no_min, [](auto& c) { c.pad_onset = 0.5f; }),
         speakers({std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}}), kLongAudio, {{0, 1920, 0}}},
        {"padding merges touching segments", with(no_min, [](auto& c) { c.pad_onset = 0.01f; }),
         speakers({gapped}), kLongAudio, {{0, 480, 0}}},
        {"pad_offset merges touching segments", with(no_min, [](auto& c) { c.pad_offset = 0.01f; }),
         speakers({gapped}), kLongAudio, {{0, 640, 0}}},
        {"without padding nothing merges", no_min, speakers({gapped}), kLongAudio, {{0, 160, 0}, {320, 480, 0}}},
        {"a gap equal to min_duration_off is kept",
         with(no_min, [](auto& c) { c.min_duration_off = 0.01f; }), speakers({gapped}), kLongAudio,
         {{0, 160, 0}, {320, 480, 0}}},
        {"a gap below min_duration_off merges",
         with(no_min, [](auto& c) { c.min_duration_off = 0.011f; }), speakers({gapped}), kLongAudio,
         {{0, 480, 0}}},
        {"negative and NaN padding count as none",
         with(no_min, [](auto& c) { c.pad_onset = -0.5f; c.pad_offset = kNaN; }), speakers({gapped}),
         kLongAudio, {{0, 160, 0}, {320, 480, 0}}},
        // 160.5 samples rounds away from zero to 161, so a 160-sample run is
        // too short.
        {"min_duration_on rounds halves away from zero",
         with(base, [](auto& c) { c.min_duration_on = 0.01003125f; }), speakers({{0.9f, 0.1f, 0.9f, 0.9f}}),
         kLongAudio, {{320, 640, 0}}},
        {"equal starts are ordered by speaker", no_min,
         speakers({{0.1f, 0.9f, 0.9f}, {0.9f, 0.1f, 0.1f}, {0.1f, 0.9f, 0.1f}}), kLongAudio,
         {{0, 160, 1}, {160, 480, 0}, {160, 320, 2}}},
        {"segments of all speakers are sorted by start", no_min,
         speakers({{0.1f, 0.1f, 0.1f, 0.9f}, {}, {}, {}, {}, {}, {}, {0.9f, 0.1f, 0.9f, 0.1f}}), kLongAudio,
         {{0, 160, 7}, {320, 480, 7}, {480, 640, 0}}},
    };
    ASSERT_EQ(0.01003125f * 16000.0f, 160.5f) << "the rounding case needs an exact half";
    for (const auto& c : cases) {
        EXPECT_EQ(post_process(c.config, c.probabilities, c.n_samples), c.expected) << c.name;
    }
}

TEST(PostProcess, OnlyTheFirstEightColumnsAreSpeakers) {
    Matrix m(3, 10);
    for (std::size_t t = 0; t < 3; ++t) m.at(t, 8) = m.at(t, 9) = 0.9f;
    m.at(1, 7) = 0.9f;
    const auto config = with(server_config(), [](auto& c) { c.min_duration_on = 0.0f; });
    EXPECT_EQ(post_process(config, m, kLongAudio), (std::vector<SpeakerSegment>{{160, 320, 7}}));
}

TEST(PostProcess, MedianFilterMatchesSortingEachWindow) {
    // Filtering inside post_process must give the segments of the same
    // matrix filtered window by window beforehand.
    std::mt19937 rng(11);
    for (std::uint64_t window : {2u, 3u, 4u, 7u, 9u, 40u, 200u}) {
        Matrix raw(120, 8);
        for (float& v : raw.data) v = static_cast<float>(std::uniform_int_distribution<int>(0, 10)(rng)) / 10.0f;
        Matrix filtered = raw;
        const std::size_t half = window / 2;
        for (std::size_t k = 0; k < 8; ++k) {
            for (std::size_t i = 0; i < raw.rows; ++i) {
                std::vector<float> values;
                for (std::size_t j = i > half ? i - half : 0; j < std::min(raw.rows, i + half + 1); ++j) {
                    values.push_back(raw.at(j, k));
                }
                std::sort(values.begin(), values.end());
                filtered.at(i, k) = values[values.size() / 2];
            }
        }
        auto config = with(server_config(), [&](auto& c) {
            c.min_duration_on = 0.0f;
            c.median_window = window;
        });
        const auto got = post_process(config, raw, kLongAudio);
        config.median_window = 0;
        EXPECT_EQ(got, post_process(config, filtered, kLongAudio)) << "window " << window;
    }
}

TEST(PostProcess, NaNInsideMedianWindowsStaysInBounds) {
    const auto config = with(server_config(), [](auto& c) {
        c.median_window = 4;
        c.min_duration_on = 0.0f;
    });
    const auto segments = post_process(config, speakers({{kNaN, 0.9f, kNaN, kNaN, 0.9f, 0.1f, kNaN}}), 1120);
    for (const auto& s : segments) {
        EXPECT_LT(s.start, s.end);
        EXPECT_LE(s.end, 1120u);
        EXPECT_EQ(s.speaker, 0u);
    }
}

TEST(PostProcess, SamplePositionsBeyondTwoToThe24FollowFloatPrecision) {
    // Frame 104867 as float x 0.01 x 16000 is 16778718, not 160 x 104867.
    constexpr std::size_t frames = 104868;
    Matrix m(frames, 8);
    m.at(frames - 1, 0) = 0.9f;
    const auto config = with(server_config(), [](auto& c) { c.min_duration_on = 0.0f; });
    EXPECT_EQ(post_process(config, m, 20'000'000),
              (std::vector<SpeakerSegment>{{16778718, 16778878, 0}}));
}

}  // namespace
}  // namespace wrenlet
