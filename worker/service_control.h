// The service-control switches: orders to the monitor, the stop area and the reset.
#pragma once

namespace quillar::worker {

// "-start" and "-restart": the order to a running monitor, or the monitor started.
void startMonitor(const char* instruction);
// "-stop": the Stop order to the monitor.
void stopMonitor();
// "-allstop" and the first half of "-reset": the watchdog, the monitor and the service ended.
void stopAll();
// "-reset": everything stopped, then a fresh monitor and a fresh watchdog started.
void resetAll();

} // namespace quillar::worker
