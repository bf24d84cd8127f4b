// Greedy TDT decoding over a long stretch with the tone-driven test models.
//
// BM_DecodeLoop runs the whole step loop (decode_frames) over 3200 encoder
// frames (256 s of audio) and reports seconds per decoder step. Its peer,
// BM_JointRunFloor, is the bare cost of one decoder_joint run of the same model
// in a tight loop, with its five inputs built once: the floor no loop can go
// under. The loop's own work per step is the difference; the goal is less than
// half of the floor.
//
// The argument is the sessions' intra-op thread count: 4 (the package
// default) and 1.
//
// Run: build/release/bench/bench_tdt_decode
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "wrenlet/model_tdt.hpp"

namespace {

using namespace wrenlet;

constexpr std::size_t kEncoderFrames = 3200;
constexpr std::size_t kTokens = 17;
const std::vector<std::vector<std::size_t>> kBands = {
    {11, 12, 13, 14}, {25, 26, 27, 28, 29}, {40, 41, 42, 43}, {53, 54, 55}, {63, 64, 65}, {71, 72},
    {77, 78, 79}, {82, 83}, {87, 88}, {92, 93}, {96, 97}, {101, 102}, {106, 107}, {111}, {115, 116},
    {120, 121}, {125, 126}};

struct Fixture {
    ParakeetTDTModel model;
    Array3 encoded;
    std::size_t steps = 0;

    explicit Fixture(std::uint64_t intra_threads) {
        ModelConfig config;
        config.intra_threads = intra_threads;
        auto tdt = load_tdt_model(std::filesystem::path(WRENLET_TEST_MODELS) / "tdt", config);
        if (!tdt) {
            std::fprintf(stderr, "%s\n", tdt.error().display().c_str());
            std::exit(1);
        }
        model = std::move(tdt->model);
        // Normalised-feature stand-ins: a token's bands read +1 while it
        // sounds, -1 otherwise. Tokens of 1 to 3 frames with a frame of
        // silence after each, so steps mix emissions and blanks.
        Matrix features(8 * kEncoderFrames, 128);
        for (std::size_t t = 0; t < features.rows; ++t)
            for (const auto& bands : kBands)
                for (std::size_t band : bands) features.at(t, band) = -1.0f;
        std::size_t frame = 0;
        for (std::size_t i = 0; frame < kEncoderFrames; ++i) {
            const std::size_t length = 1 + i % 3;
            for (std::size_t t = 8 * frame; t < std::min(features.rows, 8 * (frame + length)); ++t)
                for (std::size_t band : kBands[i % kTokens]) features.at(t, band) = 1.0f;
            frame += length + 1;
        }
        auto out = model.run_encoder(std::move(features));
        if (!out) {
            std::fprintf(stderr, "%s\n", out.error().display().c_str());
            std::exit(1);
        }
        encoded = std::move(*out);
        // Every emission jumps by its duration, every other step is a blank
        // that moves one frame.
        auto decoded = model.decode_frames(encoded);
        std::size_t covered = 0;
        for (auto d : decoded->durations) covered += d;
        steps = decoded->ids.size() + (kEncoderFrames - std::min(covered, kEncoderFrames));
    }
};

// Argument: intra-op threads of both sessions (4 is the package default).
Fixture& fixture(std::int64_t intra_threads) {
    static Fixture four(4);
    static Fixture one(1);
    return intra_threads == 1 ? one : four;
}

void BM_DecodeLoop(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    for (auto _ : state) {
        auto decoded = f.model.decode_frames(f.encoded);
        benchmark::DoNotOptimize(decoded);
    }
    state.counters["steps"] = static_cast<double>(f.steps);
    state.counters["per_step"] =
        benchmark::Counter(static_cast<double>(f.steps), benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeLoop)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The five decoder_joint inputs over reused buffers, as the step loop keeps
// them; wrap() makes this step's tensors over the buffers.
struct JointInputs {
    static constexpr std::array<const char*, 5> kNames{"encoder_outputs", "targets", "target_length",
                                                       "input_states_1", "input_states_2"};
    static constexpr std::array<const char*, 3> kOutputs{"outputs", "output_states_1", "output_states_2"};

    std::vector<float> frame;
    std::array<std::int32_t, 1> targets{17};
    std::array<std::int32_t, 1> length{1};
    std::vector<float> h = std::vector<float>(2 * 640, 0.0f);
    std::vector<float> c = std::vector<float>(2 * 640, 0.0f);
    std::array<std::int64_t, 3> frame_shape;
    std::array<std::int64_t, 3> state_shape{2, 1, 640};

    explicit JointInputs(std::size_t dim) : frame(dim, 0.0f), frame_shape{1, static_cast<std::int64_t>(dim), 1} {}

    std::array<Value, 5> wrap() {
        static constexpr std::array<std::int64_t, 2> targets_shape{1, 1};
        static constexpr std::array<std::int64_t, 1> length_shape{1};
        return {*Value::tensor(std::span<float>(frame), frame_shape),
                *Value::tensor(std::span<std::int32_t>(targets), targets_shape),
                *Value::tensor(std::span<std::int32_t>(length), length_shape),
                *Value::tensor(std::span<float>(h), state_shape), *Value::tensor(std::span<float>(c), state_shape)};
    }

    static std::array<const OrtValue*, 5> natives(const std::array<Value, 5>& values) {
        return {values[0].native(), values[1].native(), values[2].native(), values[3].native(), values[4].native()};
    }
};

void BM_JointRunFloor(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    const std::size_t dim = f.encoded.dims[1];
    JointInputs in(dim);
    in.frame[0] = 1.0f;  // an onset of token 0
    const auto values = in.wrap();
    const auto inputs = JointInputs::natives(values);
    for (auto _ : state) {
        auto outputs = f.model.decoder_joint.run(JointInputs::kNames, inputs, JointInputs::kOutputs);
        benchmark::DoNotOptimize(outputs);
    }
    state.counters["per_run"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_JointRunFloor)->Arg(4)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The loop's own work for one emitting step, without the run: wrapping the
// five inputs, reading the logits, both searches and taking both new states
// (the dearest step; a blank skips the state copies). Mirrors decode_frames
// so the difference of the two figures above, which is within their noise,
// has a direct estimate.
void BM_StepOwnWork(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    const std::size_t dim = f.encoded.dims[1];
    const std::size_t frames = f.encoded.dims[2];
    JointInputs in(dim);
    std::vector<Value> held;
    {
        const auto values = in.wrap();
        held = std::move(*f.model.decoder_joint.run(JointInputs::kNames, JointInputs::natives(values),
                                                    JointInputs::kOutputs));
    }
    std::size_t t = 0;
    for (auto _ : state) {
        for (std::size_t d = 0; d < dim; ++d) in.frame[d] = f.encoded.data[d * frames + t];
        t = (t + 1) % frames;
        const auto values = in.wrap();
        const auto inputs = JointInputs::natives(values);
        benchmark::DoNotOptimize(inputs);
        auto logits = held[0].floats();
        std::size_t best = 0;
        for (std::size_t i = 1; i < 18; ++i)
            if (!((*logits)[best] > (*logits)[i])) best = i;
        std::size_t best_d = 18;
        for (std::size_t i = 19; i < logits->size(); ++i)
            if (!((*logits)[best_d] > (*logits)[i])) best_d = i;
        benchmark::DoNotOptimize(best + best_d);
        for (auto* held_state : {&in.h, &in.c}) {
            const Value& out = held[held_state == &in.h ? 1 : 2];
            auto floats = out.floats();
            auto shape = out.shape();
            in.state_shape = {(*shape)[0], (*shape)[1], (*shape)[2]};
            held_state->assign(floats->begin(), floats->end());
        }
    }
}
BENCHMARK(BM_StepOwnWork)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
