// The service's life: the start sequence, the wait for a stop order, the teardown.
#pragma once

#include <string>

namespace quillar::service {

// Runs the service; commandLine is the text after the program name (a start counter, where
// absent, empty or "0" is a normal start). Returns the exit code: 0 after a stop order, 1 when
// no listener or no key, 2 when the copy path, the execute path or the certificate is missing.
int runService(const std::string& commandLine);

// Releases every session, marks the service done and sets the stop signal. Safe from any
// thread, several times, and on two threads at once.
void QuillarFinal();

} // namespace quillar::service
