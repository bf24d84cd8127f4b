// Speaker-cache compression at the server's largest cache: 264 target rows
// after a full pop of 380 FIFO rows, 512-wide embeddings. Each diarization
// compresses once per 27.2 s chunk, so this time is the per-chunk cost.
// Each iteration starts from a fresh copy of the cache; BM_CopyCache times
// that copy alone, to be subtracted.
// Run: build/release/bench/bench_sortformer_cache
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "wrenlet/sortformer_cache.hpp"

namespace {

struct Input {
    wrenlet::Matrix cache;
    wrenlet::Matrix preds;
    std::vector<float> sil = std::vector<float>(512, 0.0f);

    explicit Input(std::size_t rows) : cache(rows, 512), preds(rows, 8) {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
        for (float& v : cache.data) v = uniform(rng);
        // Mostly one speaker per frame, as a diarizer's output looks.
        for (std::size_t t = 0; t < rows; ++t) preds.at(t, (t / 50) % 3) = 0.5f + 0.5f * uniform(rng);
    }
};

constexpr std::size_t kLength = 264;

void BM_CompressSpkcache(benchmark::State& state) {
    const Input input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        wrenlet::Matrix c = input.cache;
        wrenlet::Matrix p = input.preds;
        auto ok = wrenlet::compress_spkcache(c, p, kLength, input.sil);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(c.data.data());
    }
}
BENCHMARK(BM_CompressSpkcache)->Arg(300)->Arg(644)->Unit(benchmark::kMicrosecond);

void BM_CopyCache(benchmark::State& state) {
    const Input input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        wrenlet::Matrix c = input.cache;
        wrenlet::Matrix p = input.preds;
        benchmark::DoNotOptimize(c.data.data());
        benchmark::DoNotOptimize(p.data.data());
    }
}
BENCHMARK(BM_CopyCache)->Arg(300)->Arg(644)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
