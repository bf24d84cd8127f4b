// The Windows focus resolver over a simulated browser window of about 5000
// elements whose focused text area holds a 10000-unit document with the
// caret at 6000, resolved as the worker's polling tick does (within its
// budget). Two cases: the first resolution of an element (the surrounding
// text is harvested) and a steady one (the harvest comes from the 10-second
// cache). Each reports the calls it made to UI Automation and the window
// system, every one of them a cross-process call on a real machine
// ("uia_calls"; reads of cached properties and of the budget's clock are
// not, and are counted apart as "local_calls"), and the time per
// resolution: in total ("Time"), taken by
// the simulation's answers ("simulation_us", measured by making the same
// calls again without the resolver) and the resolver's own work ("own_us",
// the difference). BENCH_CALLS=1 lists the calls per method.
// Goals: a steady tick within 60 calls, a first one within 400; a steady
// resolution's own work under 50 us, a first one under 1 ms, on one core.
// Run: taskset -c 2 build/release/bench/bench_focus_resolution_windows
#include <benchmark/benchmark.h>

#include <cstdint>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nudgewise/focus_resolver.hpp"
#include "nudgewise/time_limits.hpp"
#include "nudgewise/uia_sim.hpp"

namespace {

using namespace nudgewise::win;
namespace ct = uia::control_type;
using uia::sim::NodeSpec;

constexpr int kSections = 160;  // 31 elements each
constexpr int64_t kBudget = limits::resolutionBudgetMs * 1'000'000;

std::string words(uint32_t& state, std::size_t bytes) {
  static const char* const vocabulary[] = {"the", "river", "quiet", "morning", "results", "of", "a", "study",
                                           "shows", "that", "many", "people", "prefer", "reading", "news", "online"};
  std::string text;
  while (text.size() < bytes) {
    state = state * 1103515245u + 12345u;
    if (!text.empty()) text += ' ';
    text += vocabulary[(state >> 16) % 16];
  }
  return text;
}

NodeSpec node(int32_t type, std::string name = {}) {
  NodeSpec spec;
  spec.controlType = type;
  spec.name = std::move(name);
  spec.rect = {0, 0, 100, 20};
  return spec;
}

struct Browser {
  uia::sim::World world;
  int edit = -1;
  int elements = 0;

  Browser() {
    uint32_t state = 7;
    world.setForeground(0x10, 900, "C:\\Program Files\\Browser\\Application\\chrome.exe",
                        "Discussion - Browser");
    const int window = world.add(-1, node(ct::Window, "Discussion - Browser"));
    const int titleBar = world.add(window, node(ct::TitleBar));
    for (const char* b : {"Minimize", "Maximize", "Close"}) world.add(titleBar, node(ct::Button, b));
    const int tabs = world.add(window, node(ct::Tab));
    for (int i = 0; i < 20; ++i) world.add(tabs, node(ct::TabItem, words(state, 24)));
    const int toolbar = world.add(window, node(ct::ToolBar));
    for (int i = 0; i < 40; ++i) world.add(toolbar, node(ct::Button, words(state, 10)));
    auto address = node(ct::Edit, "Address and search bar");
    address.value = "https://example.org/discussion/42";
    world.add(toolbar, address);
    const int content = world.add(window, node(ct::Pane));
    const int page = world.add(content, node(ct::Document, "Discussion"));
    const int nav = world.add(page, node(ct::Pane));
    for (int i = 0; i < 30; ++i) world.add(nav, node(ct::Hyperlink, words(state, 12)));
    const int main = world.add(page, node(ct::Pane));
    for (int s = 0; s < kSections; ++s) {
      if (s == kSections / 2) addForm(main, state);
      const int section = world.add(main, node(ct::Pane));
      world.add(section, node(ct::Text, words(state, 30)));
      for (int p = 0; p < 12; ++p) {
        const int paragraph = world.add(section, node(ct::Pane));
        world.add(paragraph, node(ct::Text, words(state, 120)));
      }
      for (int l = 0; l < 4; ++l) world.add(section, node(ct::Hyperlink, words(state, 14)));
      world.add(section, node(ct::Image));
    }
    world.setFocus(edit);
    elements = world.size();
  }

  void addForm(int parent, uint32_t& state) {
    const int form = world.add(parent, node(ct::Pane));
    world.add(form, node(ct::Text, "Comment"));
    auto area = node(ct::Edit, "Write a comment");
    area.rect = {200, 600, 900, 800};
    WideString document;
    while (document.size() < 10000) document += Utf8ToWide(words(state, 200) + "\n");
    document.resize(10000);
    area.text = uia::sim::TextSpec{document, std::pair{6000, 6000}, 6000,
                                   [](int32_t, int32_t) { return std::vector<double>{412, 700, 0, 18}; },
                                   /*measuresDegenerateRanges=*/true};  // as browsers do
    edit = world.add(form, area);
    world.add(form, node(ct::Button, "Post"));
    world.add(form, node(ct::Button, "Cancel"));
  }

};

// Makes the calls of one logged resolution again, without the resolver, so
// that the simulation's share of a resolution's time can be taken out. The
// few text-range calls and the reads of cached properties are not replayed:
// their cost stays in the resolver's share, which is thereby overstated a
// little.
class Replay {
 public:
  Replay(uia::sim::World& world, const std::vector<uia::sim::Call>& calls) : world_(world) {
    for (const auto& call : calls) {
      const std::string_view m = call.method;
      static const std::pair<std::string_view, Kind> kinds[] = {
          {"get_CurrentControlType", Kind::ControlType}, {"get_CurrentName", Kind::Name},
          {"get_CurrentAutomationId", Kind::AutomationId}, {"get_CurrentBoundingRectangle", Kind::Rect},
          {"get_CurrentIsPassword", Kind::IsPassword}, {"get_CurrentProcessId", Kind::ProcessId},
          {"GetRuntimeId", Kind::RuntimeId}, {"GetCurrentPattern", Kind::HasPattern},
          {"GetParentElement", Kind::Parent}, {"GetFirstChildElement", Kind::FirstChild},
          {"GetNextSiblingElement", Kind::NextSibling}, {"GetFocusedElement", Kind::Focused},
          {"GetFirstChildElementBuildCache", Kind::FirstChildCached},
          {"GetNextSiblingElementBuildCache", Kind::NextSiblingCached},
      };
      for (auto [name, kind] : kinds) {
        if (m == name && call.node >= 0) steps_.push_back({kind, world.element(call.node)});
      }
    }
  }
  void run() {
    for (auto& [kind, element] : steps_) {
      switch (kind) {
        case Kind::ControlType: benchmark::DoNotOptimize(element->controlType()); break;
        case Kind::Name: benchmark::DoNotOptimize(element->name()); break;
        case Kind::AutomationId: benchmark::DoNotOptimize(element->automationId()); break;
        case Kind::Rect: benchmark::DoNotOptimize(element->boundingRectangle()); break;
        case Kind::IsPassword: benchmark::DoNotOptimize(element->isPassword()); break;
        case Kind::ProcessId: benchmark::DoNotOptimize(element->processId()); break;
        case Kind::RuntimeId: benchmark::DoNotOptimize(element->runtimeId()); break;
        case Kind::HasPattern: benchmark::DoNotOptimize(element->hasPattern(uia::PatternId::Text)); break;
        case Kind::Parent: benchmark::DoNotOptimize(world_.rawWalker().parent(*element)); break;
        case Kind::FirstChild: benchmark::DoNotOptimize(world_.rawWalker().firstChild(*element)); break;
        case Kind::NextSibling: benchmark::DoNotOptimize(world_.rawWalker().nextSibling(*element)); break;
        case Kind::Focused: benchmark::DoNotOptimize(world_.automation().focusedElement()); break;
        case Kind::FirstChildCached:
          benchmark::DoNotOptimize(world_.rawWalker().firstChildWithProperties(*element));
          break;
        case Kind::NextSiblingCached:
          benchmark::DoNotOptimize(world_.rawWalker().nextSiblingWithProperties(*element));
          break;
      }
    }
  }

 private:
  enum class Kind { ControlType, Name, AutomationId, Rect, IsPassword, ProcessId, RuntimeId, HasPattern,
                    Parent, FirstChild, NextSibling, Focused, FirstChildCached, NextSiblingCached };
  uia::sim::World& world_;
  std::vector<std::pair<Kind, uia::ElementPtr>> steps_;
};

double microseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void run(benchmark::State& state, bool first) {
  Browser browser;
  FocusResolver resolver(&browser.world.automation(), &browser.world.rawWalker(), &browser.world.contentWalker(),
                         browser.world.desktop());
  int64_t clock = 0;
  browser.world.setClock(clock);
  if (auto first = resolver.resolveWithin("", kBudget); !first || !*first) {
    state.SkipWithError("the simulated field did not resolve");
    return;
  }
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    // A first resolution finds the cache 10 s old; a steady one finds it fresh.
    if (first) browser.world.setClock(clock += 10'000'000'000);
    browser.world.clearCalls();
    const auto start = std::chrono::steady_clock::now();
    auto context = resolver.resolveWithin("", kBudget);
    spent += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(context);
  }
  const std::vector<uia::sim::Call> calls = browser.world.calls();
  Replay replay(browser.world, calls);
  // The quickest of several blocks, so that a busy machine does not inflate
  // the simulation's share and flatter the resolver's.
  double simulation = 0;
  for (int block = 0; block < 10; ++block) {
    constexpr int replays = 50;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < replays; ++i) {
      browser.world.clearCalls();
      replay.run();
    }
    const double each = microseconds(std::chrono::steady_clock::now() - start) / replays;
    simulation = block == 0 ? each : std::min(simulation, each);
  }
  const double total = microseconds(spent) / static_cast<double>(state.iterations());
  const auto local = std::count_if(calls.begin(), calls.end(), [](const uia::sim::Call& call) { return call.local; });
  state.counters["uia_calls"] = static_cast<double>(calls.size()) - static_cast<double>(local);
  state.counters["local_calls"] = static_cast<double>(local);
  state.counters["simulation_us"] = simulation;
  state.counters["own_us"] = total - simulation;
  state.counters["elements"] = browser.elements;
  if (std::getenv("BENCH_CALLS")) {
    std::map<std::string_view, int> perMethod;
    for (const auto& call : calls) perMethod[call.method]++;
    for (const auto& [method, count] : perMethod) std::fprintf(stderr, "  %.*s %d\n", int(method.size()), method.data(), count);
  }
}

void BM_FirstResolution(benchmark::State& state) { run(state, true); }
void BM_SteadyResolution(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_FirstResolution)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadyResolution)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
