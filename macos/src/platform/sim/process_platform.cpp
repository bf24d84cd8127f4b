// The C interface over the process's simulated world: what the tests and the
// test build of the shared library link in place of Apple's frameworks.
#include "platform/sim/world.hpp"

namespace nudgewise {

Platform& processPlatform() {
    static Platform* const platform = new Platform(sim::World::process().platform());
    return *platform;
}

}  // namespace nudgewise
