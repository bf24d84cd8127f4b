// How the server ends on an ending signal (interrupt, termination, hang-up,
// quit, the user and alarm signals): as the system's default action would
// end it (at once, no log line, the same signal as its status), but its
// children killed and its temporary folder removed first.
#pragma once

#include <filesystem>

namespace harkwell {

// Blocks those signals and starts the one thread that takes them. Call it
// first in main, before any other thread exists: every thread started
// later inherits the blocked signals, so none of them is interrupted.
void take_termination_signals();

// The folder to remove when such a signal ends the server.
void remove_at_termination(std::filesystem::path folder);

}  // namespace harkwell
