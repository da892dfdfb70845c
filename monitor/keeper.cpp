// The keeper's loops and the orders that steer them.
#include "keeper.h"

#include <string>

#include "ipc/channel.h"
#include "log/log.h"

namespace quillar::monitor {

void Keeper::run() {
    hooks_.shutDownService(); // a service left by an earlier monitor
    hooks_.startChannel();
    // On this thread, so that the tray answers meanwhile; the channel already takes orders.
    if (hooks_.prepare)
        hooks_.prepare();
    std::chrono::milliseconds delay = firstDelay;
    while (!hooks_.stopping()) {
        if (keeperPaused) {
            while (keeperPaused && waitMs(1000)) {
            }
            waitMs(100);
            hooks_.sweepTrayIcons();
        }
        while (keeperState == keeperStopped && waitMs(100)) {
        }
        while (!keeperGate && waitMs(100)) {
        }
        int attempt = 0;
        while (!hooks_.stopping()) {
            logNormal("", "Start Quillar main program");
            serviceRunning = true;
            hooks_.showServiceStarted();
            const int code = hooks_.runService(attempt);
            serviceRunning = false;
            if (code == 0) {
                attempt = 0;
                delay = firstDelay;
            } else if (code > 0) {
                logError("Quillar error: ", std::to_string(code).c_str());
                keeperState = keeperStopped;
            } else {
                logError("Quillar error: ", std::to_string(code).c_str());
                delay += attempt * firstDelay;
            }
            waitMs(100);
            hooks_.showServiceStopped();
            hooks_.wait(delay);
            if (keeperPaused) {
                logNormal("[Keeper] ", "Detect user switch out event, into sleep mode");
                break;
            }
            if (attempt == crashLimit - 1) {
                logNormal("[Keeper] ", "Restart main program too many times, shutdown Keeper");
                keeperState = keeperStopped;
            }
            if (keeperState != keeperRun)
                break;
            ++attempt;
        }
    }
    hooks_.stopChannel();
}

void Keeper::stopService() {
    if (keeperState.exchange(keeperStopped) == keeperStopped)
        return;
    hooks_.tellService(instructionStop);
    waitMs(100);
    hooks_.shutDownService();
}

void Keeper::restartService() {
    restartPending = true;
    keeperState = keeperRestarting;
    keeperGate = false;
    hooks_.tellService(instructionRestart);
    waitMs(100);
    hooks_.shutDownService();
    keeperGate = true;
}

} // namespace quillar::monitor
