// The watchdog: it lives as long as the monitor and resets everything when the monitor ends.
#pragma once

namespace quillar::worker {

// Runs the watchdog until the monitor's single-instance lock comes free (then "-reset" is
// started) or a Suicide arrives on its channel. initialLogState is the result of the worker's
// log set-up, for the debug-mode watcher.
void runWatchdog(const char* logPrefix, bool initialLogState);

} // namespace quillar::worker
