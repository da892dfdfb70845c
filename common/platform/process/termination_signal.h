// The request to end that the system sends a program (SIGTERM, or Ctrl+C on its terminal),
// handed to the program's own orderly end instead of ending it on the spot.
// On Windows the console's control events: Ctrl+C, Ctrl+Break, the console closed, the user
// logging off and the system shutting down. A program without a console (one of the GUI
// subsystem) is sent none of them; it is asked to end through its own orders (the IPC records)
// and the session's notifications.
#pragma once

namespace quillar::platform {

// From now on such a request calls onRequest once, on a thread of its own (never inside a
// signal handler); later requests are ignored. Call it once, at start. False when the handler
// could not be installed (the request then ends the program as before).
bool handleTerminationRequests(void (*onRequest)());

} // namespace quillar::platform
