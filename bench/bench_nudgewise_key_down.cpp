// One key-down delivery through the keyboard hook and the C bridge to a host
// callback, on the simulated platform with its call log only counting. A tap
// callback must return well within the system's time-out, and every key the
// user types waits for it, so its own work should be a few microseconds. The
// second case is the simulation's share (the key press reaching the
// application with no tap); the library's own time is the difference.
// Run: build/release/bench/bench_nudgewise_key_down
#include <benchmark/benchmark.h>

#include "nudgewise/nudgewise.h"
#include "platform/sim/world.hpp"

namespace {

bool hostCallback(const NWKeyEvent* event, void* userData) {
    *static_cast<std::size_t*>(userData) += event->keyCode;
    return false;
}

void press(benchmark::State& state, bool withHook) {
    nudgewise::sim::World& world = nudgewise::sim::World::process();
    world.log.recording = false;
    std::size_t sum = 0;
    nw_set_key_down_callback(hostCallback, &sum);
    nw_set_consume_keys(true);
    if (withHook) nw_start_keyboard_hook();
    else nw_stop_keyboard_hook();
    world.mainLoop.runPending();
    for (auto _ : state) {
        world.keyboard.press(0, u"a");
        world.mainLoop.runPending();
    }
    benchmark::DoNotOptimize(sum);
    if (world.keyboard.delivered().size() != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("a key press did not arrive");
    world.keyboard.clearRecords();
}

void BM_KeyDownThroughHookAndBridge(benchmark::State& state) { press(state, true); }
void BM_KeyDownWithoutTap(benchmark::State& state) { press(state, false); }

BENCHMARK(BM_KeyDownThroughHookAndBridge);
BENCHMARK(BM_KeyDownWithoutTap);

}  // namespace

BENCHMARK_MAIN();
