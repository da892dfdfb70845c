// The worker's switches under wine, seen from Windows programs: its usage, the orders it gives
// the monitor (a stand-in that records them), the reset and the watchdog that bring the monitor
// back, the stop of everything, the root taken out of the ROOT store, and the removal of a path
// with the folders it empties.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../worker/worker_orders.h"
#include "platform/process/process.h"
#include "version.h"
#include "windows_service.h"

namespace quillar::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* monitorFile = "KORVENTAQuillarMonitor.exe";
constexpr const char* workerFile = "KORVENTAQuillarWorker.exe";

std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

void writeFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "x";
}

class WorkerUnderWine : public ::testing::Test {
  protected:
    int run(const std::vector<std::string>& arguments) {
        return harness_.runCopiedWorker(arguments).exitCode;
    }
    WindowsService harness_;
};

// --help prints the usage on standard output, --version the file name and version; a command line
// the worker does not know gets the same usage on standard error, with exit code 0, and does
// nothing.
TEST_F(WorkerUnderWine, UnknownSwitchesGetTheUsage) {
    const platform::ProgramOutput help = harness_.runCopiedWorker({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.output.starts_with("usage: KORVENTAQuillarWorker")) << help.output;
    EXPECT_NE(help.output.find("\n  -allstop "), std::string::npos) << help.output;
    const platform::ProgramOutput version = harness_.runCopiedWorker({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // The program's file name, and Windows' line end of a console text.
    EXPECT_EQ(version.output, std::string(workerFile) + " " + service::serviceVersion + "\r\n");

    for (const char* unknown : {"-bogus", "--helpme", "-installCert -later"}) {
        SCOPED_TRACE(unknown);
        const platform::ProgramOutput answer = harness_.runCopiedWorker({unknown});
        EXPECT_EQ(answer.exitCode, 0);
        EXPECT_EQ(answer.errors, help.output);
        EXPECT_EQ(answer.output, "");
    }
    EXPECT_TRUE(running(monitorFile).empty());
    EXPECT_TRUE(fs::exists(harness_.programs() / workerFile));
}

// "-start" with no monitor starts one from the worker's folder; then Start, Stop and Restart
// reach it through its channel. The switches are whole command lines whose letter case does not
// count.
TEST_F(WorkerUnderWine, OrdersReachTheMonitorOrStartIt) {
    EXPECT_EQ(run({"-start"}), 0);
    ASSERT_TRUE(harness_.waitForMonitorRecord(" started\n")) << harness_.log();
    EXPECT_EQ(running(monitorFile).size(), 1u);
    for (const WorkerOrder& c : workerOrders) {
        SCOPED_TRACE(c.arguments.front());
        const std::size_t before = harness_.monitorRecord().size();
        EXPECT_EQ(run(c.arguments), 0);
        if (c.received)
            EXPECT_TRUE(harness_.waitForMonitorRecord(
                std::string(c.received) + " from QuillarWorker\n", before))
                << harness_.monitorRecord();
        else
            EXPECT_EQ(harness_.monitorRecord().substr(before), "");
    }
    EXPECT_EQ(running(monitorFile).size(), 1u);
}

// "-reset" starts a monitor and a watchdog; the watchdog brings both back when the monitor is
// killed, and a second watchdog gives way to the first. "-allstop" then ends the watchdog, the
// monitor (by its Suicide) and the service for good.
TEST_F(WorkerUnderWine, ResetAndTheWatchdogBringTheMonitorBackUntilAllstop) {
    EXPECT_EQ(run({"-reset"}), 0);
    ASSERT_TRUE(waitUntil([] { return running(monitorFile).size() == 1; })) << harness_.log();
    ASSERT_TRUE(harness_.waitForLog("getMutexLock: Success")) << harness_.log();
    EXPECT_TRUE(appearInOrder(harness_.log(), {"Stop area", "Reset complete"})) << harness_.log();
    ASSERT_EQ(running(workerFile).size(), 1u);
    const int firstMonitor = running(monitorFile).front();
    const int firstWatchdog = running(workerFile).front();

    EXPECT_EQ(run({"-watchdog"}), 0);
    EXPECT_TRUE(harness_.waitForLog("getMutexLock: Fail")) << harness_.log();
    EXPECT_EQ(running(workerFile), std::vector<int>{firstWatchdog});

    ASSERT_TRUE(platform::killProcessId(firstMonitor));
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto monitors = running(monitorFile);
            const auto workers = running(workerFile);
            return monitors.size() == 1 && monitors.front() != firstMonitor &&
                   workers.size() == 1 && workers.front() != firstWatchdog;
        },
        30000))
        << harness_.log();
    EXPECT_TRUE(appearInOrder(harness_.log(),
                              {"Monitor is NOT alive", "Reset!", "Stop area", "Reset complete"}))
        << harness_.log();

    platform::ChildProcess& service = harness_.start();
    ASSERT_TRUE(harness_.waitForLog("KORVENTAQuillar initialization: Success")) << harness_.log();
    const std::size_t recorded = harness_.monitorRecord().size();
    EXPECT_EQ(run({"-allstop"}), 0);
    EXPECT_EQ(service.waitFor(30000), 0) << harness_.log(); // its own end, not a kill
    EXPECT_TRUE(
        harness_.waitForMonitorRecord("QuillarInstruction_Suicide from QuillarWorker", recorded))
        << harness_.monitorRecord();
    EXPECT_TRUE(waitUntil([] { return running(monitorFile).empty(); })) << harness_.log();
    EXPECT_TRUE(waitUntil([] { return running(workerFile).empty(); })) << harness_.log();
    // Nothing brings them back.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(running(monitorFile).empty());
    EXPECT_TRUE(running(workerFile).empty());
}

// "-removeRootCACert" takes the installation's root out of the local machine's ROOT store that
// "-importRootCACert" put it in; asked again, it finds nothing left and ends all the same.
TEST_F(WorkerUnderWine, RemoveRootCACertUndoesTheImport) {
    ASSERT_EQ(run({"-importRootCACert"}), 0) << harness_.log();
    ASSERT_EQ(rootStoreEntries(harness_.rootCertificate()), 1);
    EXPECT_EQ(run({"-removeRootCACert"}), 0) << harness_.log();
    EXPECT_EQ(rootStoreEntries(harness_.rootCertificate()), 0) << harness_.log();
    EXPECT_EQ(run({"-removeRootCACert"}), 0) << harness_.log();
    EXPECT_EQ(rootStoreEntries(harness_.rootCertificate()), 0);
    EXPECT_TRUE(fs::exists(harness_.rootCertificate()));
}

// A file goes, then each folder it leaves empty, up to the first that is not; a path ending in
// "\" starts with the folder; the home folder and the folders above it are refused. Each time
// the worker deletes its own file once it has ended.
TEST_F(WorkerUnderWine, DeleteRemovesThePathAndTheFoldersItEmptied) {
    const fs::path home = harness_.home();
    writeFile(home / "app" / "lib" / "deep" / "file.dll");
    writeFile(home / "with blank" / "inner" / "file.txt");
    writeFile(home / "tree" / "kept.txt");
    writeFile(home / u8"Zoë" / u8"Šifra.txt");
    fs::create_directories(home / "folder" / "empty");
    const struct {
        fs::path argument;
        bool trailingSeparator;
        fs::path gone;
    } cases[] = {
        {home / "app" / "lib" / "deep" / "file.dll", false, home / "app"},
        {home / "with blank" / "inner" / "file.txt", false, home / "with blank"},
        {home / "folder" / "empty", true, home / "folder"},
        // Names beyond the ANSI code page reach the worker whole.
        {home / u8"Zoë" / u8"Šifra.txt", false, home / u8"Zoë"},
    };
    for (const auto& c : cases) {
        const std::string argument = utf8(c.argument) + (c.trailingSeparator ? "\\" : "");
        SCOPED_TRACE(argument);
        EXPECT_EQ(run({"-delete", argument}), 0);
        EXPECT_FALSE(fs::exists(c.gone)) << harness_.log();
        EXPECT_TRUE(waitUntil([&] { return !fs::exists(harness_.programs() / workerFile); }))
            << "the worker deletes its own file";
    }
    EXPECT_TRUE(fs::exists(home / "tree" / "kept.txt"));
    EXPECT_NE(harness_.log().find("Delete " + utf8(home / "app" / "lib") + " success"),
              std::string::npos)
        << harness_.log();
    EXPECT_NE(harness_.log().find("Delete " + utf8(home / u8"Zoë") + " success"), std::string::npos)
        << harness_.log();

    for (const std::string& refused : {utf8(home), utf8(home) + "\\", utf8(home.parent_path())}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(run({"-delete", refused}), 0);
        EXPECT_NE(harness_.log().find("Delete refused: " + refused), std::string::npos)
            << harness_.log();
        EXPECT_TRUE(waitUntil([&] { return !fs::exists(harness_.programs() / workerFile); }));
    }
    EXPECT_TRUE(fs::exists(home / "tree" / "kept.txt"));
    EXPECT_TRUE(fs::exists(harness_.dataFolder()));
}

} // namespace
} // namespace quillar::testing
