// Ending a process from a signal handler as the signal itself would.
#pragma once

namespace kez {

// Sets sig back to its default action, unblocks it and raises it, so that
// the process ends by that signal (its status says so). Async-signal-safe:
// the last step of a handler that first put something back.
void endAsSignalWould(int sig);

}  // namespace kez
