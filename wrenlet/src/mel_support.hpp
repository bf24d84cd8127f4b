// Filterbank support shared by the two feature paths.
#pragma once

#include <cstddef>
#include <vector>

#include "wrenlet/audio.hpp"

namespace wrenlet {

// The bins where a filter row is nonzero, [begin, end). A Slaney filter is
// one triangle, so its support is contiguous; skipping its zeros leaves every
// sum unchanged because the powers it would multiply are finite and >= 0.
struct BinRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};

std::vector<BinRange> nonzero_ranges(const Matrix& filterbank);

}  // namespace wrenlet
