// The worker's service-control switches and its watchdog, run as real processes beside a monitor
// stand-in and a real service, each test in process and network namespaces of its own.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "platform/process/process.h"
#include "program/kill_process.h"
#include "program/log_setup.h"
#include "program/program_names.h"
#include "toolbox/mutex.h"
#include "worker_orders.h"
#include "worker_world.h"

namespace quillar::testing {
namespace {

using WorkerControl = WorkerWorld;

constexpr const char* monitor = "KORVENTAQuillarMonitor";
constexpr const char* workerFile = "KORVENTAQuillarWorker";
constexpr const char* service = "KORVENTAQuillar";

bool oneRunning(const char* program) {
    return platform::findProcessesByImage(program, false).size() == 1;
}

// A reset with nothing running starts the monitor and a watchdog; the watchdog brings both back
// when the monitor dies, and a second watchdog gives way to the first.
TEST_F(WorkerControl, ResetStartsMonitorAndWatchdogWhichRestartTheSetWhenTheMonitorDies) {
    EXPECT_EQ(runWorker({"-reset"}), 0);
    ASSERT_TRUE(waitFor([] { return oneRunning(monitor) && oneRunning(workerFile); })) << log();
    ASSERT_TRUE(logHas("getMutexLock: Success")) << log();
    EXPECT_NE(log().find("Stop area"), std::string::npos);
    EXPECT_NE(log().find("Reset complete"), std::string::npos);
    // No monitor made the debug-mode event: the watchdog says so and watches all the same.
    EXPECT_NE(log().find("debugStatusUpdateEvent init failed."), std::string::npos);
    EXPECT_TRUE(isNamedMutexHeld(watchdogChannel));
    const int firstMonitor = running(monitor).front();
    const int firstWatchdog = running(workerFile).front();

    EXPECT_EQ(runWorker({"-watchdog"}), 0);
    EXPECT_TRUE(logHas("getMutexLock: Fail")) << log();
    EXPECT_EQ(running(workerFile), std::vector<int>{firstWatchdog});

    ASSERT_TRUE(platform::killProcessId(firstMonitor));
    EXPECT_TRUE(waitFor([&] {
        const auto monitors = running(monitor);
        const auto workers = running(workerFile);
        return monitors.size() == 1 && monitors.front() != firstMonitor && workers.size() == 1 &&
               workers.front() != firstWatchdog && isNamedMutexHeld(watchdogChannel);
    })) << log();
    const std::string text = log();
    EXPECT_NE(text.find("Monitor is NOT alive"), std::string::npos) << text;
    EXPECT_NE(text.find("Reset!"), std::string::npos) << text;
    EXPECT_EQ(count(text, "Reset complete"), 2u) << text;
}

// With the debug-mode event there (the monitor makes it), the watchdog's logging goes off at a
// pulse: the reset it starts when the monitor ends is logged by the reset worker alone.
TEST_F(WorkerControl, TheWatchdogFollowsTheDebugSwitch) {
    ASSERT_TRUE(openDebugEvent(true));
    start({(programs() / monitor).string()});
    ASSERT_TRUE(waitFor([&] { return monitorRecord().find(" started\n") != std::string::npos; }));
    start({worker().string(), "-watchdog"});
    ASSERT_TRUE(logHas("getMutexLock: Success")) << log();
    EXPECT_EQ(log().find("debugStatusUpdateEvent init failed."), std::string::npos) << log();

    ASSERT_TRUE(pulseDebugEvent());
    ASSERT_TRUE(logHas("Log state: Disable")) << log();
    ASSERT_TRUE(platform::killProcessId(running(monitor).front()));
    ASSERT_TRUE(logHas("Reset complete")) << log();
    EXPECT_EQ(log().find("Monitor is NOT alive"), std::string::npos) << log();
    closeDebugEvent();
}

// "-allstop" ends the watchdog at once, then the monitor and the service, each through its
// channel first; nothing brings them back.
TEST_F(WorkerControl, AllstopEndsWatchdogMonitorAndServiceForGood) {
    ASSERT_EQ(runWorker({"-installCert"}), 0);
    platform::ChildProcess& running_service = start({(programs() / service).string()});
    ASSERT_TRUE(logHas("KORVENTAQuillar initialization: Success")) << log();
    EXPECT_EQ(runWorker({"-reset"}), 0);
    ASSERT_TRUE(waitFor([] { return oneRunning(monitor) && oneRunning(workerFile); })) << log();
    ASSERT_TRUE(logHas("getMutexLock: Success")) << log();

    EXPECT_EQ(runWorker({"-allstop"}), 0);
    EXPECT_TRUE(running(monitor).empty());
    EXPECT_TRUE(running(service).empty());
    EXPECT_EQ(running_service.wait(), 0); // its own end, not a kill
    EXPECT_NE(monitorRecord().find("QuillarInstruction_Suicide from QuillarWorker"),
              std::string::npos)
        << monitorRecord();
    EXPECT_TRUE(waitFor([] { return running(workerFile).empty(); }, 3000)) << log();
    EXPECT_FALSE(isNamedMutexHeld(watchdogChannel));

    // Nothing restarts them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(running(monitor).empty());
    EXPECT_TRUE(running(workerFile).empty());
    EXPECT_EQ(log().find("Monitor is NOT alive"), std::string::npos) << log();
}

// Start, Stop and Restart reach a running monitor; "-start" and "-restart" start a missing one.
// The switches are whole command lines whose letter case does not count.
TEST_F(WorkerControl, OrdersReachTheMonitorOrStartIt) {
    EXPECT_EQ(runWorker({"-start"}), 0);
    ASSERT_TRUE(waitFor([] { return oneRunning(monitor); }));
    ASSERT_TRUE(waitFor([&] { return monitorRecord().find(" started\n") != std::string::npos; }));
    for (const WorkerOrder& c : workerOrders) {
        const std::size_t before = monitorRecord().size();
        EXPECT_EQ(runWorker(c.arguments), 0) << c.arguments.front();
        const std::string added = monitorRecord().substr(before);
        if (c.received)
            EXPECT_NE(added.find(std::string(c.received) + " from QuillarWorker\n"),
                      std::string::npos)
                << c.arguments.front() << ": " << added;
        else
            EXPECT_EQ(added, "") << c.arguments.front();
    }
    EXPECT_TRUE(oneRunning(monitor));
}

// The six service-control switches wait for each other: while the lock is held, orders wait;
// given free, both go through; held too long, an order gives up without acting.
TEST_F(WorkerControl, ServiceControlWaitsForTheWorkerLock) {
    start({(programs() / monitor).string()});
    ASSERT_TRUE(waitFor([&] { return monitorRecord().find(" started\n") != std::string::npos; }));
    MutexHandle held = lockNamedMutex("QuillarWorker", 0);
    ASSERT_TRUE(held);
    platform::ChildProcess& first = start({worker().string(), "-start"});
    platform::ChildProcess& second = start({worker().string(), "-start"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(count(monitorRecord(), "QuillarInstruction_Start"), 0u) << monitorRecord();
    releaseNamedMutex(std::move(held));
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(count(monitorRecord(), "QuillarInstruction_Start from QuillarWorker"), 2u)
        << monitorRecord();

    held = lockNamedMutex("QuillarWorker", 0);
    ASSERT_TRUE(held);
    EXPECT_EQ(runWorker({"-stop"}), 0); // eleven tries, about 7.7 s
    EXPECT_TRUE(logHas("Get mutex lock time out", 0)) << log();
    EXPECT_EQ(count(monitorRecord(), "QuillarInstruction_Stop"), 0u) << monitorRecord();
}

// The routine that ends a program by its channel name finds the program file behind it: a
// program that serves the channel ends itself on the Suicide, one that does not is killed.
TEST_F(WorkerControl, KillProcessReachesTheProgramBehindAChannelName) {
    LogCapture capture;
    platform::ChildProcess& polite = start({(programs() / monitor).string()});
    ASSERT_TRUE(waitFor([&] { return monitorRecord().find(" started\n") != std::string::npos; }));
    EXPECT_TRUE(killProcess("QuillarTest", monitorChannel));
    EXPECT_EQ(polite.wait(), 0);
    EXPECT_NE(monitorRecord().find("QuillarInstruction_Suicide from QuillarTest"),
              std::string::npos);

    platform::ChildProcess& deaf = start({(programs() / monitor).string(), "--deaf"});
    ASSERT_TRUE(waitFor([&] { return monitorRecord().find("started deaf") != std::string::npos; }));
    EXPECT_TRUE(killProcess("QuillarTest", monitorChannel));
    EXPECT_EQ(deaf.wait(), 9);
    EXPECT_TRUE(running(monitor).empty());
    EXPECT_EQ(count(capture.text(), "kill KORVENTAQuillarMonitor.exe shutdown state: Success"), 2u)
        << capture.text();
}

} // namespace
} // namespace quillar::testing
