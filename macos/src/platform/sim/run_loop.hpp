// The main thread's run loop and dispatch queue, pumped by the test. Work
// queued from any thread waits until the main thread runs the loop; timers
// and delayed work fire on the world's virtual clock. The main thread is the
// process's initial thread, as on the platform.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/main_loop.hpp"

namespace nudgewise::sim {

class World;

struct Timer final : RunLoopTimer {
    Timer(std::chrono::nanoseconds interval, std::function<void()> block)
        : interval(interval), block(std::move(block)) {}
    std::chrono::nanoseconds interval;
    std::function<void()> block;
    bool valid = true;
};

// Whether the calling thread is the process's initial thread, the one the
// platform makes the main thread.
bool onInitialThread();

class RunLoop {
public:
    explicit RunLoop(World& world) : world_(world) {}

    // Driving, on the main thread.
    // Runs queued work and whatever is due at the current virtual time until
    // nothing is left; returns how many pieces ran.
    std::size_t runPending();
    // Moves the virtual clock forward by `span`, running every timer and
    // delayed piece at its own time, in time order.
    void advance(std::chrono::nanoseconds span);
    // Runs the loop, waiting in real time for work from other threads, until
    // `done` holds or `realTimeout` passes; returns whether `done` held.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout);
    std::size_t validTimers() const;
    bool isAttached(const RunLoopSource& source) const;

    // What the platform does underneath. Any thread:
    void enqueue(std::function<void()> work);
    void enqueueAndWait(const std::function<void()>& work);
    // Main thread:
    void enqueueAfter(std::chrono::nanoseconds delay, std::function<void()> work);
    std::shared_ptr<Timer> addTimer(std::chrono::nanoseconds interval, std::function<void()> block);
    void invalidate(Timer& timer);
    void attach(const RunLoopSource& source);
    void detach(const RunLoopSource& source);
    std::chrono::nanoseconds now() const;

private:
    struct Scheduled {
        std::chrono::nanoseconds due;
        std::uint64_t order;
        std::function<void()> work;
        std::shared_ptr<Timer> timer;  // null for delayed work
    };

    // The next piece to run: queued work first, then the earliest scheduled
    // piece that is due. Empty when nothing can run now.
    std::function<void()> takeNext();
    std::function<void()> fire(Scheduled timer);
    void moveClockTo(std::chrono::nanoseconds time);

    World& world_;
    mutable std::mutex mutex_;
    std::condition_variable workArrived_;
    std::deque<std::function<void()>> queue_;
    std::vector<Scheduled> scheduled_;
    std::uint64_t nextOrder_ = 0;
    std::set<const RunLoopSource*> sources_;
};

}  // namespace nudgewise::sim
