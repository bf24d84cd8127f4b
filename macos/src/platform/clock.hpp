// Time as the library reads and spends it.
#pragma once

#include <chrono>
#include <cstdint>

namespace nudgewise {

class Clock {
public:
    virtual ~Clock() = default;

    // A monotonic clock (never steps with the wall clock).
    virtual std::chrono::nanoseconds monotonicNow() = 0;
    // usleep on the calling thread
    virtual void sleepMicroseconds(std::uint32_t microseconds) = 0;
};

}  // namespace nudgewise
