// Diarization of 10 (and 30) minutes of synthesised tone speakers with the test
// diarizer, split into the library's own work and the model runs.
//
// Goal: the library's own work (features, tensor building, state updates,
// speaker-cache compression, post-processing: everything but the runs) at
// least 1000x faster than real time on one core, that is under 60 ms per
// minute of audio, with the streaming state bounded by its profile however
// long the audio is.
//
// Run: build/release/bench/bench_diarize
// Counters: own_ms_per_audio_min, own_us_per_chunk, model_ms (per diarization),
// own_realtime_x, features_ms, post_ms, max_spkcache_rows, max_fifo_rows,
// peak_rss_mb (of the whole process, so far).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../wrenlet/tests/diar_synth.hpp"
#include "wrenlet/sortformer.hpp"

namespace {

using namespace std::chrono;

constexpr wrenlet::StreamingConfig kProfile{340, 40, 40, 300, 264};
constexpr wrenlet::PostProcessingConfig kPost{1, 0.5f, 0.5f, 0.0f, 0.0f, 0.1f, 0.0f};

// Three speakers taking turns of 2.5 to 7 s with short pauses.
std::vector<float> recording(double seconds) {
    std::vector<wrenlet::testing::Turn> turns;
    double t = 0.3;
    for (std::size_t i = 0; t < seconds - 1.0; ++i) {
        const double length = 2.5 + static_cast<double>((i * 7) % 10) * 0.5;
        const double end = std::min(seconds - 0.5, t + length);
        turns.push_back({i % 3, t, end});
        t = end + (i % 4 == 0 ? 0.4 : 0.0);
    }
    return wrenlet::testing::synthesise_turns(turns, seconds);
}

wrenlet::Sortformer load_model() {
    wrenlet::ModelConfig config;
    config.intra_threads = 1;
    auto sf = wrenlet::load_sortformer(std::string(WRENLET_TEST_MODELS) + "/diar_tones.onnx", config, kPost);
    if (!sf || !sf->set_profile(kProfile)) {
        std::fprintf(stderr, "cannot load the test diarizer\n");
        std::exit(1);
    }
    return std::move(*sf);
}

void BM_Diarize(benchmark::State& state) {
    const double seconds = 60.0 * static_cast<double>(state.range(0));
    const std::vector<float> audio = recording(seconds);
    wrenlet::Sortformer sf = load_model();

    nanoseconds model{0};
    std::size_t runs = 0, max_cache = 0, max_fifo = 0;
    bool timed = true;
    sf.set_run_observer([&](const wrenlet::StepWindow& w, nanoseconds took) {
        if (timed) {
            model += took;
            ++runs;
        }
        max_cache = std::max(max_cache, w.spkcache_rows);
        max_fifo = std::max(max_fifo, w.fifo_rows);
    });

    nanoseconds total{0}, features{0}, post{0};
    std::size_t iterations = 0, segments = 0;
    for (auto _ : state) {
        // The caller's copy of the samples is not the library's work.
        state.PauseTiming();
        std::vector<float> samples = audio;
        state.ResumeTiming();
        const auto t0 = steady_clock::now();
        auto result = sf.diarize(std::move(samples), 16000, 1);
        total += steady_clock::now() - t0;
        if (!result) {
            state.SkipWithError(result.error().display().c_str());
            return;
        }
        segments = result->size();
        ++iterations;

        // The two whole-file stages on their own, outside the timed call.
        state.PauseTiming();
        timed = false;
        const auto f0 = steady_clock::now();
        auto feats = sf.features(audio);
        features += steady_clock::now() - f0;
        auto raw = sf.predict_raw(audio, 16000, 1);
        const auto p0 = steady_clock::now();
        benchmark::DoNotOptimize(sf.post_process(kPost, raw->probabilities, raw->n_samples));
        post += steady_clock::now() - p0;
        benchmark::DoNotOptimize(feats);
        max_cache = std::max(max_cache, sf.spkcache().rows);
        max_fifo = std::max(max_fifo, sf.fifo().rows);
        timed = true;
        state.ResumeTiming();
    }
    const double n = static_cast<double>(iterations);
    const double model_ms = duration<double, std::milli>(model).count() / n;
    const double total_ms = duration<double, std::milli>(total).count() / n;
    const double own_ms = total_ms - model_ms;
    const double chunks = static_cast<double>(runs) / n;
    state.counters["own_ms"] = own_ms;
    state.counters["model_ms"] = model_ms;
    state.counters["own_ms_per_audio_min"] = own_ms / (seconds / 60.0);
    state.counters["own_us_per_chunk"] = own_ms * 1000.0 / chunks;
    state.counters["own_realtime_x"] = seconds * 1000.0 / own_ms;
    state.counters["features_ms"] = duration<double, std::milli>(features).count() / n;
    state.counters["post_ms"] = duration<double, std::milli>(post).count() / n;
    state.counters["chunks"] = chunks;
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["max_spkcache_rows"] = static_cast<double>(max_cache);
    state.counters["max_fifo_rows"] = static_cast<double>(max_fifo);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
// Minutes of audio: 10 for the goal; 30 shows that the state stays within its
// limits and that memory grows only with the samples and features.
BENCHMARK(BM_Diarize)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
