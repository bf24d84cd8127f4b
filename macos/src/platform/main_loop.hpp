// The main thread's run loop and dispatch queue: where every piece of the
// library's work runs, the poll timer fires and the event tap delivers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace nudgewise {

struct RunLoopSource;

// A repeating timer as a backend makes it; only that backend looks inside.
class RunLoopTimer {
public:
    virtual ~RunLoopTimer() = default;

protected:
    RunLoopTimer() = default;
};

class MainLoop {
public:
    virtual ~MainLoop() = default;

    // isMainThread of NSThread
    virtual bool isMainThread() = 0;
    // dispatch_async to the main queue
    virtual void dispatchAsync(std::function<void()> work) = 0;
    // dispatch_sync to the main queue; never called on the main thread, where
    // it would deadlock.
    virtual void dispatchSync(std::function<void()> work) = 0;
    // dispatch_after on the main queue, `delay` from now
    virtual void dispatchAfter(std::chrono::nanoseconds delay, std::function<void()> work) = 0;

    // timerWithTimeInterval:repeats:YES block:, added to the main run loop for
    // the common modes
    virtual std::shared_ptr<RunLoopTimer> addRepeatingTimer(double intervalSeconds, std::function<void()> block) = 0;
    // invalidate of NSTimer
    virtual void invalidateTimer(RunLoopTimer& timer) = 0;

    // CFRunLoopAddSource / CFRunLoopRemoveSource on the main run loop, common modes
    virtual void addSource(RunLoopSource& source) = 0;
    virtual void removeSource(RunLoopSource& source) = 0;
};

}  // namespace nudgewise
