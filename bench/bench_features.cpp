// Log-mel features of 240 s of 16 kHz audio (the longest piece one call
// receives) on one thread, reported as seconds of audio per second of work
// (counter "audio_s_per_s"). The numpy peer runs the same recipe, vectorised,
// on the same audio:
//
//   cmake --preset release && cmake --build --preset release -j6
//   build/release/bench/bench_features
//   /usr/bin/python3 bench/features_numpy.py            # one BLAS thread
//   /usr/bin/python3 bench/features_numpy.py --threads 0  # numpy's default threads
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "wrenlet/audio.hpp"

namespace {

constexpr double kSeconds = 240.0;
constexpr double kRate = 16000.0;

// Same formula as bench/features_numpy.py: a chirp from 50 Hz to 7.5 kHz over
// the whole length, a fixed tone and a slow amplitude swell.
std::vector<float> bench_audio() {
    const std::size_t n = static_cast<std::size_t>(kSeconds * kRate);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double chirp = std::sin(2.0 * std::numbers::pi * (50.0 * t + (7450.0 / (2.0 * kSeconds)) * t * t));
        const double tone = std::sin(2.0 * std::numbers::pi * 440.0 * t);
        const double swell = 0.5 + 0.4 * std::sin(2.0 * std::numbers::pi * 0.1 * t);
        x[i] = static_cast<float>(swell * (0.6 * chirp + 0.2 * tone));
    }
    return x;
}

void BM_ExtractFeatures240s(benchmark::State& state) {
    const wrenlet::FeatureConfig config;
    const auto cache = wrenlet::FeatureCache::from_config(config);
    const auto audio = bench_audio();
    for (auto _ : state) {
        // extract_features consumes its samples; the copy is not timed.
        state.PauseTiming();
        std::vector<float> samples = audio;
        state.ResumeTiming();
        auto features = wrenlet::extract_features(std::move(samples), 16000, 1, config, cache);
        if (!features) {
            state.SkipWithError(features.error().display().c_str());
            return;
        }
        benchmark::DoNotOptimize(features->data.data());
    }
    state.counters["audio_s_per_s"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// On a shared machine single runs vary: five repetitions, each printed, and
// their median.
BENCHMARK(BM_ExtractFeatures240s)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
