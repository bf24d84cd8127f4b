// One focus resolution in a simulated browser window of about 5000 elements
// (nested groups, links, static texts, one text area of 10000 UTF-16 units
// with the caret in the middle): first (surrounding text harvested) and
// steady (harvest cached). On a real machine every accessibility call is a
// round trip to another process, so the call counts matter as much as the
// time; the time reported as "own" leaves out the time spent inside the
// simulated platform (each call is timed and subtracted).
// Goal: steady own work under 50 us, first under 1 ms, on one core.
// Run: build/release/bench/bench_focus_resolution
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "focus_resolver.hpp"
#include "platform/sim/world.hpp"

namespace {

using namespace nudgewise;
using Clock_ = std::chrono::steady_clock;

// Time spent inside the simulated platform.
struct PlatformTime {
    std::chrono::nanoseconds spent{0};
    template <typename F>
    auto operator()(F&& f) {
        const auto start = Clock_::now();
        struct Add {
            PlatformTime& t;
            Clock_::time_point start;
            ~Add() { t.spent += Clock_::now() - start; }
        } add{*this, start};
        return f();
    }
};

class TimedAccessibility final : public Accessibility {
public:
    TimedAccessibility(std::unique_ptr<Accessibility> inner, PlatformTime& t) : in_(std::move(inner)), t_(t) {}
    bool isProcessTrusted() override { return t_([&] { return in_->isProcessTrusted(); }); }
    AxElement createSystemWide() override { return t_([&] { return in_->createSystemWide(); }); }
    AxElement createApplication(Pid pid) override { return t_([&] { return in_->createApplication(pid); }); }
    AxError setMessagingTimeout(const AxElement& e, float s) override {
        return t_([&] { return in_->setMessagingTimeout(e, s); });
    }
    AxCopy copyAttributeValue(const AxElement& e, std::string_view a) override {
        return t_([&] { return in_->copyAttributeValue(e, a); });
    }
    AxCopy copyParameterizedAttributeValue(const AxElement& e, std::string_view a, const AxValue& p) override {
        return t_([&] { return in_->copyParameterizedAttributeValue(e, a, p); });
    }
    AxCopy copyAttributeNames(const AxElement& e) override { return t_([&] { return in_->copyAttributeNames(e); }); }
    AxCopy copyParameterizedAttributeNames(const AxElement& e) override {
        return t_([&] { return in_->copyParameterizedAttributeNames(e); });
    }
    AxError setAttributeValue(const AxElement& e, std::string_view a, const AxValue& v) override {
        return t_([&] { return in_->setAttributeValue(e, a, v); });
    }
    AxCopy copyElementAtPosition(const AxElement& e, float x, float y) override {
        return t_([&] { return in_->copyElementAtPosition(e, x, y); });
    }
    std::expected<Pid, AxError> pid(const AxElement& e) override { return t_([&] { return in_->pid(e); }); }
    std::uint64_t hash(const AxElement& e) override { return t_([&] { return in_->hash(e); }); }

private:
    std::unique_ptr<Accessibility> in_;
    PlatformTime& t_;
};

class TimedWorkspace final : public Workspace {
public:
    TimedWorkspace(std::unique_ptr<Workspace> inner, PlatformTime& t) : in_(std::move(inner)), t_(t) {}
    std::optional<RunningApplication> frontmostApplication() override {
        return t_([&] { return in_->frontmostApplication(); });
    }
    std::optional<RunningApplication> runningApplication(Pid pid) override {
        return t_([&] { return in_->runningApplication(pid); });
    }
    Pid currentProcess() override { return t_([&] { return in_->currentProcess(); }); }

private:
    std::unique_ptr<Workspace> in_;
    PlatformTime& t_;
};

class TimedScreens final : public Screens {
public:
    TimedScreens(std::unique_ptr<Screens> inner, PlatformTime& t) : in_(std::move(inner)), t_(t) {}
    std::vector<Screen> screens() override { return t_([&] { return in_->screens(); }); }
    Rect displayBounds(std::uint32_t id) override { return t_([&] { return in_->displayBounds(id); }); }
    Point mouseLocation() override { return t_([&] { return in_->mouseLocation(); }); }

private:
    std::unique_ptr<Screens> in_;
    PlatformTime& t_;
};

class TimedClock final : public Clock {
public:
    TimedClock(std::unique_ptr<Clock> inner, PlatformTime& t) : in_(std::move(inner)), t_(t) {}
    std::chrono::nanoseconds monotonicNow() override { return t_([&] { return in_->monotonicNow(); }); }
    void sleepMicroseconds(std::uint32_t us) override { t_([&] { in_->sleepMicroseconds(us); }); }

private:
    std::unique_ptr<Clock> in_;
    PlatformTime& t_;
};

std::u16string words(int seed, std::size_t length) {
    static const std::u16string vocabulary[] = {u"lorem", u"ipsum", u"dolor", u"sit", u"amet", u"browser",
                                                u"window", u"text", u"field", u"caret", u"focus", u"harvest"};
    std::u16string out;
    for (std::size_t i = 0; out.size() < length; ++i) {
        if (!out.empty()) out += u' ';
        out += vocabulary[(seed * 7 + i * 3) % std::size(vocabulary)];
    }
    out.resize(length);
    return out;
}

// A browser window: 12 sections of 10 articles, each a heading and 5
// paragraphs of 4 static texts and 3 links; the text area sits in one article.
struct Browser {
    sim::World world;
    PlatformTime time;
    Platform platform;
    std::size_t elements = 0;

    Browser() {
        world.log.recording = false;
        world.screens = {{Rect(0, 0, 1440, 900), Rect(0, 0, 1440, 875), 1, 2}};
        world.displayBounds[1] = Rect(0, 0, 1440, 900);
        sim::Application& app = world.addApplication(500, u"com.google.Chrome", u"Google Chrome");
        world.frontmost = 500;
        sim::Node& window = app.element->child("window").role(u"AXWindow").title(u"Inbox - Browser");
        app.element->set("AXFocusedWindow", sim::value({window.element()}));
        sim::Node& web = window.child("web").role(u"AXWebArea");
        elements = 3;
        for (int s = 0; s < 12; ++s) {
            sim::Node& section = web.child("section").role(u"AXGroup");
            ++elements;
            for (int a = 0; a < 10; ++a) {
                sim::Node& article = section.child("article").role(u"AXGroup");
                article.child("heading").role(u"AXHeading").set("AXValue", sim::string(words(s * 10 + a, 40)));
                elements += 2;
                for (int p = 0; p < 5; ++p) {
                    sim::Node& paragraph = article.child("paragraph").role(u"AXGroup");
                    ++elements;
                    for (int t = 0; t < 4; ++t) {
                        paragraph.child("text").role(u"AXStaticText").set("AXValue", sim::string(words(t + p, 60)));
                        ++elements;
                    }
                    for (int l = 0; l < 3; ++l) {
                        paragraph.child("link").role(u"AXLink").title(words(l, 12)).set("AXValue", sim::string(u""));
                        ++elements;
                    }
                }
                if (s == 6 && a == 4) {
                    sim::Node& area = article.child("area")
                                          .role(u"AXTextArea")
                                          .text(words(1, 10000), {5000, 0})
                                          .frame(Rect(200, 300, 600, 200))
                                          .parameterized("AXBoundsForRange", [](const AxValue&) {
                                              return sim::rectBox(Rect(420, 360, 1, 16));
                                          });
                    ++elements;
                    world.focus(&area);
                }
            }
        }
        Platform inner = world.platform();
        platform.accessibility = std::make_unique<TimedAccessibility>(std::move(inner.accessibility), time);
        platform.workspace = std::make_unique<TimedWorkspace>(std::move(inner.workspace), time);
        platform.screens = std::make_unique<TimedScreens>(std::move(inner.screens), time);
        platform.textMeasurement = std::move(inner.textMeasurement);
        platform.clock = std::make_unique<TimedClock>(std::move(inner.clock), time);
    }
};

void report(benchmark::State& state, Browser& b, Clock_::duration total, std::size_t calls) {
    const double n = static_cast<double>(state.iterations());
    const double own = std::chrono::duration<double, std::micro>(total - b.time.spent).count() / n;
    state.counters["own_us"] = own;
    state.counters["platform_us"] = std::chrono::duration<double, std::micro>(b.time.spent).count() / n;
    state.counters["calls"] = static_cast<double>(calls) / n;
    state.counters["elements"] = static_cast<double>(b.elements);
}

void BM_FirstResolution(benchmark::State& state) {
    Browser b;
    Clock_::duration total{};
    std::size_t calls = 0;
    for (auto _ : state) {
        FocusResolver resolver(b.platform);  // empty surrounding-text cache
        const std::size_t before = b.world.log.total();
        const auto start = Clock_::now();
        auto context = resolver.resolve(std::nullopt);
        total += Clock_::now() - start;
        calls += b.world.log.total() - before;
        if (!context || context->surroundingContext.empty()) state.SkipWithError("no context");
        benchmark::DoNotOptimize(context);
    }
    report(state, b, total, calls);
}
BENCHMARK(BM_FirstResolution)->UseRealTime();

void BM_SteadyResolution(benchmark::State& state) {
    Browser b;
    FocusResolver resolver(b.platform);
    resolver.resolve(std::nullopt);
    b.time.spent = {};
    Clock_::duration total{};
    std::size_t calls = 0;
    for (auto _ : state) {
        const std::size_t before = b.world.log.total();
        const auto start = Clock_::now();
        auto context = resolver.resolve(std::nullopt);
        total += Clock_::now() - start;
        calls += b.world.log.total() - before;
        if (!context) state.SkipWithError("no context");
        benchmark::DoNotOptimize(context);
    }
    report(state, b, total, calls);
}
BENCHMARK(BM_SteadyResolution)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
