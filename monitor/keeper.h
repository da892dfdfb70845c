// The keeper: a thread that keeps the service running, restarts it after it ends, backs off
// after crashes, gives up after five in a row, rests while the session is away, and follows the
// run, stop and restart orders.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace quillar::monitor {

// keeperState values.
inline constexpr int keeperRun = 1;
inline constexpr int keeperStopped = 2;
inline constexpr int keeperRestarting = 3;

// What the keeper does to the world: the program passes the real service, tray and channel;
// tests pass a scripted program and a clock of their own.
struct KeeperHooks {
    // Runs the service with the attempt number on its command line and waits for its end; its
    // exit code (negative for a crash or a start that failed).
    std::function<int(int attempt)> runService;
    // Ends every running service: asked over its channel first, then killed.
    std::function<void()> shutDownService;
    // Sends the instruction to the service's channel.
    std::function<void(const char* instruction)> tellService;
    // The tray's notices; they read serviceRunning and restartPending.
    std::function<void()> showServiceStarted;
    std::function<void()> showServiceStopped;
    std::function<void()> sweepTrayIcons;
    // The monitor's own channel, started and stopped on the keeper's thread.
    std::function<void()> startChannel;
    std::function<void()> stopChannel;
    // Waits that long or until the program stops; false once it stops.
    std::function<bool(std::chrono::milliseconds)> wait;
    // Whether the program is stopping.
    std::function<bool()> stopping;
    // Puts the installation in order once, before the first start of the service (it may take
    // long, and returns early once the program stops); may be empty.
    std::function<void()> prepare;
};

class Keeper {
  public:
    explicit Keeper(KeeperHooks hooks) : hooks_(std::move(hooks)) {}

    // The keeper thread's body: returns once the program stops.
    void run();

    // The orders (from the menu, the tray window and the channel, on any thread).
    void keepService() { keeperState = keeperRun; }
    void stopService();
    void restartService();

    std::atomic<int> keeperState{keeperRun};
    std::atomic<bool> keeperGate{true};
    // Set while the session is locked or switched away (the channel's session flag).
    std::atomic<bool> keeperPaused{false};
    std::atomic<bool> serviceRunning{false};
    std::atomic<bool> restartPending{false};

    // The wait after a clean end, and the step it grows by per crash in a row.
    static constexpr std::chrono::milliseconds firstDelay{500};
    static constexpr int crashLimit = 5;

  private:
    bool waitMs(int ms) { return hooks_.wait(std::chrono::milliseconds(ms)); }
    void runUntilItStops();

    KeeperHooks hooks_;
};

} // namespace quillar::monitor
