// Post-processing of 10 minutes of speaker probabilities (60000 frames of
// 10 ms, 8 speakers), with the server's settings and with a median filter
// and padding. Goal: a small share of the 60 ms per minute of audio the
// library's own work may take.
// Run: build/release/bench/bench_sortformer_postprocess
#include <benchmark/benchmark.h>

#include <random>

#include "wrenlet/sortformer_postprocess.hpp"

namespace {

constexpr std::size_t kFrames = 60000;

wrenlet::Matrix turns() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(0.0f, 0.3f);
    wrenlet::Matrix m(kFrames, 8);
    // Turns of 2 to 5 s rotating over three speakers, with noisy edges.
    std::size_t t = 0;
    std::size_t speaker = 0;
    while (t < kFrames) {
        const std::size_t length = std::uniform_int_distribution<std::size_t>(200, 500)(rng);
        for (std::size_t i = t; i < std::min(kFrames, t + length); ++i) {
            for (std::size_t k = 0; k < 8; ++k) m.at(i, k) = noise(rng);
            m.at(i, speaker) = 0.6f + noise(rng);
        }
        t += length;
        speaker = (speaker + 1) % 3;
    }
    return m;
}

void run(benchmark::State& state, const wrenlet::PostProcessingConfig& config) {
    const wrenlet::Matrix probabilities = turns();
    for (auto _ : state) {
        auto segments = wrenlet::post_process(config, probabilities, kFrames * 160);
        benchmark::DoNotOptimize(segments.data());
    }
}

void BM_PostProcessServer(benchmark::State& state) {
    run(state, {0, 0.5f, 0.5f, 0.0f, 0.0f, 0.1f, 0.0f});
}
BENCHMARK(BM_PostProcessServer)->Unit(benchmark::kMicrosecond);

void BM_PostProcessMedian11Padded(benchmark::State& state) {
    run(state, {11, 0.6f, 0.4f, 0.05f, 0.05f, 0.1f, 0.2f});
}
BENCHMARK(BM_PostProcessMedian11Padded)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
