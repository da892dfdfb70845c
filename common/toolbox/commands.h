// Running commands and finding programs by name.
#pragma once

namespace quillar {

// Exit code of the command (through /bin/sh -c with throughInterpreter); 1 for a missing
// command, -1 when it could not be started.
int runCommand(const char* command, bool throughInterpreter);
void runHiddenNoWait(const char* command);
void startWorkerHidden();
int runElevated(const char* programPath);
// Whether one of this user's programs of that file name runs (letter case ignored).
bool isProcessRunning(const char* processName);
void selfDelete();

} // namespace quillar
