// Audio handed over a block at a time, so that a recording of any length can
// be analysed without ever being held in memory whole.
#pragma once

#include <cstddef>
#include <span>

#include "wrenlet/error.hpp"

namespace wrenlet {

// The samples of one recording, in order, interleaved when it has several
// channels. A source is read once, front to back.
class SampleSource {
public:
    virtual ~SampleSource() = default;

    // Fills a prefix of out with the next samples and returns how many; 0
    // means the recording has ended. An error ends the work that reads it.
    virtual Result<std::size_t> read(std::span<float> out) = 0;
};

}  // namespace wrenlet
