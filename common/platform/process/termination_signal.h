// The request to end that the system sends a program (SIGTERM, or Ctrl+C on its terminal),
// handed to the program's own orderly end instead of ending it on the spot.
#pragma once

namespace quillar::platform {

// From now on such a request calls onRequest once, on a thread of its own (never inside a
// signal handler); later requests are ignored. Call it once, at start. False when the handler
// could not be installed (the request then ends the program as before).
bool handleTerminationRequests(void (*onRequest)());

} // namespace quillar::platform
