// The simulated main loop and clock.
#include "platform/sim/run_loop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/sim/input_backends.hpp"
#include "platform/sim/world.hpp"

namespace nudgewise::sim {

namespace {

using std::chrono::nanoseconds;

// What NSTimer takes in place of an interval that is not positive.
constexpr nanoseconds smallestTimerInterval{100'000};

// Static initialisation runs on the initial thread, before main (or, in a
// test build of the shared library, while the host's main thread loads it).
const std::thread::id initialThread = std::this_thread::get_id();

}  // namespace

bool onInitialThread() { return std::this_thread::get_id() == initialThread; }

nanoseconds RunLoop::now() const { return nanoseconds(std::llround(world_.now * 1e9)); }

void RunLoop::moveClockTo(nanoseconds time) {
    if (time > now()) world_.now = static_cast<double>(time.count()) / 1e9;
}

void RunLoop::enqueue(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    workArrived_.notify_all();
}

void RunLoop::enqueueAndWait(const std::function<void()>& work) {
    std::promise<void> ran;
    auto finished = ran.get_future();
    enqueue([&] {
        work();
        ran.set_value();
    });
    finished.wait();
}

void RunLoop::enqueueAfter(nanoseconds delay, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    scheduled_.push_back({now() + std::max(delay, nanoseconds(0)), nextOrder_++, std::move(work), nullptr});
}

std::shared_ptr<Timer> RunLoop::addTimer(nanoseconds interval, std::function<void()> block) {
    auto timer = std::make_shared<Timer>(interval, std::move(block));
    std::lock_guard lock(mutex_);
    scheduled_.push_back({now() + timer->interval, nextOrder_++, {}, timer});
    return timer;
}

void RunLoop::invalidate(Timer& timer) {
    std::lock_guard lock(mutex_);
    timer.valid = false;
    std::erase_if(scheduled_, [&](const Scheduled& s) { return s.timer.get() == &timer; });
}

void RunLoop::attach(const RunLoopSource& source) {
    std::lock_guard lock(mutex_);
    sources_.insert(&source);
}

void RunLoop::detach(const RunLoopSource& source) {
    std::lock_guard lock(mutex_);
    sources_.erase(&source);
}

bool RunLoop::isAttached(const RunLoopSource& source) const {
    std::lock_guard lock(mutex_);
    return sources_.contains(&source);
}

std::size_t RunLoop::validTimers() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::ranges::count_if(scheduled_, [](const Scheduled& s) { return s.timer != nullptr; }));
}

std::function<void()> RunLoop::fire(Scheduled scheduled) {
    return [this, scheduled = std::move(scheduled)] {
        Timer& timer = *scheduled.timer;
        timer.block();
        std::lock_guard lock(mutex_);
        if (!timer.valid) return;
        // A timer that fell behind (the main thread was busy) skips the
        // firings it missed rather than catching up.
        nanoseconds next = scheduled.due + timer.interval;
        if (const nanoseconds current = now(); next <= current)
            next += ((current - next) / timer.interval + 1) * timer.interval;
        scheduled_.push_back({next, nextOrder_++, {}, scheduled.timer});
    };
}

std::function<void()> RunLoop::takeNext() {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
        auto work = std::move(queue_.front());
        queue_.pop_front();
        return work;
    }
    auto earliest = std::ranges::min_element(scheduled_, [](const Scheduled& a, const Scheduled& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    if (earliest == scheduled_.end() || earliest->due > now()) return {};
    Scheduled due = std::move(*earliest);
    scheduled_.erase(earliest);
    if (due.timer) return fire(std::move(due));
    return std::move(due.work);
}

std::size_t RunLoop::runPending() {
    std::size_t ran = 0;
    while (auto work = takeNext()) {
        work();
        ++ran;
    }
    return ran;
}

void RunLoop::advance(nanoseconds span) {
    const nanoseconds target = now() + span;
    for (;;) {
        runPending();
        nanoseconds next = target;
        {
            std::lock_guard lock(mutex_);
            for (const Scheduled& s : scheduled_) next = std::min(next, s.due);
        }
        if (next >= target) break;
        moveClockTo(next);
    }
    moveClockTo(target);
    runPending();
}

bool RunLoop::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + realTimeout;
    for (;;) {
        runPending();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Other threads may finish without queueing anything, so `done` is
        // asked again at least every millisecond.
        std::unique_lock lock(mutex_);
        workArrived_.wait_for(lock, std::chrono::milliseconds(1), [&] { return !queue_.empty(); });
    }
}

// The dispatch calls come from any thread, so they are not logged: the log
// belongs to the main thread.
bool SimMainLoop::isMainThread() { return onInitialThread(); }

void SimMainLoop::dispatchAsync(std::function<void()> work) { world_.mainLoop.enqueue(std::move(work)); }

void SimMainLoop::dispatchSync(std::function<void()> work) {
    if (isMainThread()) {
        // The platform stops the process here rather than deadlock.
        std::fputs("dispatch_sync to the main queue called on the main thread\n", stderr);
        std::abort();
    }
    world_.mainLoop.enqueueAndWait(work);
}

void SimMainLoop::dispatchAfter(nanoseconds delay, std::function<void()> work) {
    world_.log.add("dispatch_after", "main queue", std::to_string(delay.count() / 1'000'000) + " ms");
    world_.mainLoop.enqueueAfter(delay, std::move(work));
}

std::shared_ptr<RunLoopTimer> SimMainLoop::addRepeatingTimer(double intervalSeconds, std::function<void()> block) {
    world_.log.add("scheduledTimer", "main run loop", std::to_string(intervalSeconds));
    const nanoseconds interval =
        intervalSeconds > 0 ? nanoseconds(std::llround(intervalSeconds * 1e9)) : smallestTimerInterval;
    return world_.mainLoop.addTimer(interval, std::move(block));
}

void SimMainLoop::invalidateTimer(RunLoopTimer& timer) {
    world_.log.add("invalidate", "timer");
    world_.mainLoop.invalidate(static_cast<Timer&>(timer));
}

void SimMainLoop::addSource(RunLoopSource& source) {
    world_.log.add("CFRunLoopAddSource", "main run loop");
    world_.mainLoop.attach(source);
}

void SimMainLoop::removeSource(RunLoopSource& source) {
    world_.log.add("CFRunLoopRemoveSource", "main run loop");
    world_.mainLoop.detach(source);
}

nanoseconds SimClock::monotonicNow() {
    world_.log.add("monotonicNow", "clock");
    return world_.mainLoop.now();
}

void SimClock::sleepMicroseconds(std::uint32_t microseconds) {
    world_.log.add("usleep", "clock", std::to_string(microseconds));
    // The sleeping main thread holds the loop up: the clock moves and nothing
    // runs meanwhile.
    world_.now += microseconds / 1e6;
}

}  // namespace nudgewise::sim
