#include "platform/platform.hpp"

#if NUDGEWISE_MACOS_BACKEND
#include "platform/mac/backends.hpp"
#else
#include "platform/sim/world.hpp"
#endif

namespace nudgewise {

Platform makePlatform() {
#if NUDGEWISE_MACOS_BACKEND
    return mac::makePlatform();
#else
    return sim::World::process().platform();
#endif
}

}  // namespace nudgewise
