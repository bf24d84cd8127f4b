// The end of a resolution's time budget, on the desktop's monotonic clock.
#pragma once

#include <cstdint>

#include "nudgewise/uia.hpp"

namespace nudgewise::win {

class Deadline {
 public:
  // No budget: never passes, and never reads the clock.
  Deadline() = default;
  Deadline(uia::Desktop& clock, int64_t budgetNanos) : clock_(&clock), at_(clock.monotonicNanos() + budgetNanos) {}

  // Once passed, stays passed without asking the clock again.
  bool passed() {
    if (clock_ == nullptr || passed_) return passed_;
    passed_ = clock_->monotonicNanos() >= at_;
    return passed_;
  }

 private:
  uia::Desktop* clock_ = nullptr;
  int64_t at_ = 0;
  bool passed_ = false;
};

}  // namespace nudgewise::win
