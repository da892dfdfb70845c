// The monitor's run: start-up in its fixed order, the tray's event loop, and the shutdown.
#pragma once

namespace quillar::monitor {

// The program's exit code (0).
int runMonitor(int argc, char** argv);

} // namespace quillar::monitor
