// The keeper against a scripted program in the service's place, with a clock that records the
// waits instead of sleeping them: the back-off, the crash limit, the exit-code rules and the
// orders.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keeper.h"
#include "log_capture.h"
#include "platform/process/process.h"
#include "test_environment.h"

namespace quillar::monitor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program that ends with the next code of its list on each run ("segv" crashes it), and the
// numbers it was started with.
class ScriptedService {
  public:
    explicit ScriptedService(const std::vector<std::string>& codes)
        : folder_(testing::makeUniqueTestFolder("quillar-keeper")) {
        std::ofstream list(folder_ / "codes");
        for (const std::string& code : codes)
            list << code << "\n";
        list.close();
        std::ofstream(folder_ / "service.sh")
            << "echo \"$1\" >> \"$0.started\"\n"
               "code=$(head -n 1 \"$0.codes\")\n"
               "tail -n +2 \"$0.codes\" > \"$0.rest\" && mv \"$0.rest\" \"$0.codes\"\n"
               "[ \"$code\" = segv ] && kill -SEGV $$\n"
               "exit \"${code:-0}\"\n";
        fs::rename(folder_ / "codes", folder_ / "service.sh.codes");
    }
    ~ScriptedService() { fs::remove_all(folder_); }
    int run(int attempt) const {
        return platform::startHidden(
            {"/bin/sh", (folder_ / "service.sh").string(), std::to_string(attempt)}, true);
    }
    std::vector<int> started() const {
        std::vector<int> numbers;
        std::ifstream list(folder_ / "service.sh.started");
        for (int number; list >> number;)
            numbers.push_back(number);
        return numbers;
    }

  private:
    fs::path folder_;
};

// The keeper on its thread with hooks that record what it does.
class KeeperRun {
  public:
    explicit KeeperRun(const ScriptedService& service)
        : keeper_({
              .runService = [&service](int attempt) { return service.run(attempt); },
              .shutDownService = [this] { record("shutdown"); },
              .tellService = [this](const char* instruction) { record(instruction); },
              .showServiceStarted = [this] { record("started"); },
              .showServiceStopped = [this] { record("stopped"); },
              .sweepTrayIcons = [this] { record("sweep"); },
              .startChannel = [this] { record("channel up"); },
              .stopChannel = [this] { record("channel down"); },
              .wait =
                  [this](std::chrono::milliseconds duration) {
                      record("wait " + std::to_string(duration.count()));
                      std::this_thread::sleep_for(1ms);
                      return !stopping_;
                  },
              .stopping = [this] { return stopping_.load(); },
              .prepare = [this] { record("prepare"); },
          }) {}
    ~KeeperRun() { stop(); }

    Keeper& keeper() { return keeper_; }
    void start() {
        thread_ = std::thread([this] { keeper_.run(); });
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Waits until the keeper has recorded the event that many times in all.
    bool waitForCount(const std::string& event, std::size_t times) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] {
            return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >=
                   times;
        });
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The waits that followed each "stopped" notice: the back-off.
    std::vector<std::string> backOff() {
        std::vector<std::string> waits;
        const std::vector<std::string> all = events();
        for (std::size_t i = 0; i + 1 < all.size(); ++i)
            if (all[i] == "stopped")
                waits.push_back(all[i + 1]);
        return waits;
    }

  private:
    void record(const std::string& event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
    }

    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    Keeper keeper_;
    std::thread thread_;
};

// Five crashes in a row: started with 0 to 4, waits of 500, 1000, 2000, 3500 and 5500 ms, then
// the keeper gives up. Started again by the order, it counts from 0 and the waits go on growing.
TEST(Keeper, CrashesBackOffAndTheFifthEndsTheKeeping) {
    testing::LogCapture log;
    ScriptedService service({"segv", "segv", "segv", "segv", "segv", "segv", "0", "1"});
    KeeperRun run(service);
    run.start();
    ASSERT_TRUE(run.waitForCount("stopped", 5));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(run.keeper().keeperState.load(), keeperStopped);
    EXPECT_EQ(service.started(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(run.backOff(), (std::vector<std::string>{"wait 500", "wait 1000", "wait 2000",
                                                       "wait 3500", "wait 5500"}));
    EXPECT_NE(log.text().find("[Error] Quillar error: -11\n"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("[Keeper] Restart main program too many times, shutdown Keeper"),
              std::string::npos);

    run.keeper().keepService();
    ASSERT_TRUE(run.waitForCount("stopped", 8));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(service.started(), (std::vector<int>{0, 1, 2, 3, 4, 0, 1, 1}));
    const std::vector<std::string> waits = run.backOff();
    ASSERT_EQ(waits.size(), 8u);
    EXPECT_EQ(waits[5], "wait 5500"); // the sixth crash: the delay never went back
    EXPECT_EQ(waits[6], "wait 500");  // a clean end resets it
}

// A clean end is followed by a new start with the next number after 500 ms; a positive code
// stops the keeping until an order starts it again. The installation is put in order once,
// before the first start.
TEST(Keeper, CleanEndsRestartAndErrorsStop) {
    testing::LogCapture log;
    ScriptedService service({"0", "1", "segv", "0"});
    KeeperRun run(service);
    run.start();
    ASSERT_TRUE(run.waitForCount("stopped", 2));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(service.started(), (std::vector<int>{0, 1}));
    EXPECT_EQ(run.keeper().keeperState.load(), keeperStopped);
    EXPECT_NE(log.text().find("[Error] Quillar error: 1\n"), std::string::npos) << log.text();
    const std::vector<std::string> events = run.events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4),
              (std::vector<std::string>{"shutdown", "channel up", "prepare", "started"}));

    run.keeper().keepService();
    ASSERT_TRUE(run.waitForCount("stopped", 4));
    EXPECT_EQ(service.started(), (std::vector<int>{0, 1, 0, 1}));
    run.stop();
    const std::vector<std::string> all = run.events();
    EXPECT_EQ(all.back(), "channel down");
    EXPECT_EQ(std::count(all.begin(), all.end(), "prepare"), 1);
}

// Stop tells the service and shuts it down once; Restart closes the gate while it does so and
// marks the restart for the tray's notice.
TEST(Keeper, OrdersTellAndShutDownTheService) {
    ScriptedService service({});
    KeeperRun run(service);
    Keeper& keeper = run.keeper();
    keeper.keeperState = keeperStopped;
    run.start();
    ASSERT_TRUE(run.waitForCount("channel up", 1));
    keeper.keeperState = keeperRun;
    keeper.stopService();
    keeper.stopService(); // already stopped: nothing
    keeper.restartService();
    run.stop();
    std::vector<std::string> orders;
    for (const std::string& event : run.events())
        if (event.starts_with("Quillar") || event == "shutdown")
            orders.push_back(event);
    EXPECT_EQ(orders, (std::vector<std::string>{"shutdown", "QuillarInstruction_Stop", "shutdown",
                                                "QuillarInstruction_Restart", "shutdown"}));
    EXPECT_TRUE(keeper.restartPending);
    EXPECT_TRUE(keeper.keeperGate);
    EXPECT_EQ(keeper.keeperState.load(), keeperRestarting);
}

// While the session is away the keeper rests, then sweeps the tray and starts afresh with 0.
TEST(Keeper, APausedSessionWaitsAndStartsAfresh) {
    testing::LogCapture log;
    ScriptedService service({"0", "0", "0"});
    KeeperRun run(service);
    Keeper& keeper = run.keeper();
    keeper.keeperPaused = true; // the service ended because the session was locked
    run.start();
    ASSERT_TRUE(run.waitForCount("wait 1000", 3));
    EXPECT_TRUE(service.started().empty());
    keeper.keeperPaused = false;
    ASSERT_TRUE(run.waitForCount("stopped", 2));
    EXPECT_EQ(service.started().front(), 0);
    const std::vector<std::string> events = run.events();
    const auto sweep = std::find(events.begin(), events.end(), "sweep");
    ASSERT_NE(sweep, events.end());
    EXPECT_EQ(*(sweep - 1), "wait 100");
    EXPECT_LT(sweep, std::find(events.begin(), events.end(), "started"));

    keeper.keeperPaused = true;
    ASSERT_TRUE(run.waitForCount("wait 1000", 5));
    EXPECT_NE(log.text().find("[Keeper] Detect user switch out event, into sleep mode"),
              std::string::npos);
}

} // namespace
} // namespace quillar::monitor
