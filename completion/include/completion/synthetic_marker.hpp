// The value both completion modules stamp on the key events they synthesise
// (macOS: integer event fields 87 and 42; Windows: the input's extra information), so
// that their own key hooks can tell those events from the user's. It must not
// be 0, which is what the field holds in events nobody marked.
#pragma once

#include <cstdint>

namespace completion {

inline constexpr std::uint32_t syntheticEventMarker = 0x4E57C0DE;
static_assert(syntheticEventMarker != 0);

}  // namespace completion
