// Nearby visible text around a text element, harvested from its neighbours
// in the raw view and kept for a while per element.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nudgewise/deadline.hpp"
#include "nudgewise/element_tree.hpp"
#include "nudgewise/uia.hpp"

namespace nudgewise::win {

// One entry: the last element harvested. Ages on the monotonic clock, so a
// change of the wall clock neither keeps nor drops it.
struct SurroundingContextCache {
  std::string elementId;
  std::string value;
  int64_t timestamp = 0;  // nanoseconds of the monotonic clock
  bool valid = false;
};

// The cached text when the same elementId was harvested less than 10 s ago,
// else a new harvest that replaces the entry.
std::string cachedSurroundingContext(SurroundingContextCache& cache, ElementTree& tree,
                                     uia::Desktop& clock, uia::Element& element,
                                     std::string_view elementId, std::string_view executable,
                                     Deadline* deadline = nullptr);

// The harvest itself: names of the element's neighbours, joined with "\n".
// A harvest that meets the deadline keeps what it has found: it is still
// the nearest text, only less of it, and the next resolution finds it
// cached instead of running out of time on it again.
std::string collectSurroundingContext(ElementTree& tree, uia::Element& element,
                                      std::string_view executable, Deadline* deadline = nullptr);

// The name kept as a piece for an element of this control type, or empty.
std::string pickBestText(std::string_view name, int32_t controlType);
// Shortcut hints and editor status-bar texts.
bool IsContextNoise(std::string_view text);

}  // namespace nudgewise::win
