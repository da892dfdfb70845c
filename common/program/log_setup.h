// Each program's log set-up and the debug-mode switch.
#pragma once

namespace quillar {

class StopSignal;

// Finds the log ini file, configures the core and switches the log calls on when it says so.
bool setLog(const char* prefixName);

// Switches a running program's logging off ("Log state: Disable", logEnabled off, resetLog).
void disableLog();

// The debug-mode event "KORVENTAQuillar_DEBUG_MODE". The monitor alone creates it when missing.
// A second call while the event is held returns false and does nothing.
bool openDebugEvent(bool createIfMissing = false);
// The system error number of the last failed openDebugEvent.
int debugEventError();
bool pulseDebugEvent();
void closeDebugEvent();

// Flips the program's logging at every pulse until stop is set. initialState is the result of
// the program's first setLog; prefixName is passed to setLog when switching on.
void debugModeWatcher(const StopSignal& stop, const char* prefixName, bool initialState);

} // namespace quillar
