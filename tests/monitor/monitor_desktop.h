// A desktop for the real monitor: Xvfb, a private session bus with a notification daemon and
// (when a test wants one) a tray host, private folders, and a program folder holding the
// monitor, the service and the worker side by side. Each test runs in process and network
// namespaces of its own, so the monitor finds and ends only this test's service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/channel.h"
#include "platform/ipc/message_window.h"
#include "platform/process/process.h"
#include "program/program_names.h"
#include "test_environment.h"

namespace quillar::testing {

class MonitorDesktop : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/Xvfb") ||
            !std::filesystem::exists("/usr/bin/dbus-daemon"))
            GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
        root_ = makeUniqueTestFolder("quillar-monitor");
        for (const char* name : {"home", "home/Desktop", "run", "data", "state", "log", "programs"})
            std::filesystem::create_directories(root_ / name);
        for (const char* name : {"home", "run", "data", "state"})
            std::filesystem::permissions(root_ / name, std::filesystem::perms::owner_all);
        environment_.set("HOME", (root_ / "home").string());
        environment_.set("XDG_RUNTIME_DIR", (root_ / "run").string());
        environment_.set("QUILLAR_DATA_DIR", (root_ / "data").string());
        environment_.set("XDG_STATE_HOME", (root_ / "state").string());
        // The browsers' certificate databases the monitor's first start fills are this home's.
        environment_.set("XDG_DATA_HOME", (root_ / "home/.local/share").string());
        environment_.set("LC_ALL", "C.UTF-8");
        environment_.keep("DISPLAY");
        environment_.keep("DBUS_SESSION_BUS_ADDRESS");
        environment_.keep("QT_QPA_PLATFORM");
        ::unsetenv("QT_QPA_PLATFORM");
        ::unsetenv("WAYLAND_DISPLAY");
        for (const auto& [from, name] : {std::pair{QUILLAR_MONITOR, "KORVENTAQuillarMonitor"},
                                         std::pair{QUILLAR_SERVICE, "KORVENTAQuillar"},
                                         std::pair{QUILLAR_WORKER, "KORVENTAQuillarWorker"}})
            std::filesystem::copy_file(from, programs() / name);
        // The log ini beside the programs: every program logs, and debug mode (the ini in the
        // runtime folder) stays off.
        std::ofstream(programs() / "KORVENTAQuillar.ini")
            << "[KORVENTAQuillar]\nLog File=" << (root_ / "log/all.log").string()
            << "\nLog Level=5\n";
        ASSERT_EQ(platform::startHidden(
                      {(programs() / "KORVENTAQuillarWorker").string(), "-installCert"}, true),
                  0);

        const std::filesystem::path displayFile = root_ / "display";
        keep(platform::spawnHidden({"/bin/sh", "-c",
                                    "exec /usr/bin/Xvfb -displayfd 3 -screen 0 1024x768x24 "
                                    "-nolisten tcp 3>\"$0\"",
                                    displayFile.string()}));
        ASSERT_TRUE(waitFor([&] { return readText(displayFile).find('\n') != std::string::npos; }))
            << "Xvfb did not start";
        display_ = ":" + readText(displayFile).substr(0, readText(displayFile).find('\n'));
        ::setenv("DISPLAY", display_.c_str(), 1);

        const std::filesystem::path busFile = root_ / "bus";
        keep(platform::spawnHidden({"/bin/sh", "-c",
                                    "exec /usr/bin/dbus-daemon --session --nofork "
                                    "--print-address=1 >\"$0\"",
                                    busFile.string()}));
        ASSERT_TRUE(waitFor([&] { return readText(busFile).find('\n') != std::string::npos; }))
            << "dbus-daemon did not start";
        const std::string bus = readText(busFile);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.substr(0, bus.find('\n')).c_str(), 1);

        keep(platform::spawnHidden({python, "-m", "dbusmock", "--session", "-t",
                                    "notification_daemon", "-l",
                                    (root_ / "notifications").string()}));
        ASSERT_TRUE(waitFor([] { return busNameTaken("org.freedesktop.Notifications"); }))
            << "the notification daemon did not start";
    }

    void TearDown() override {
        for (auto it = children_.rbegin(); it != children_.rend(); ++it)
            if (*it && !(*it)->exitCodeIfEnded()) {
                (*it)->kill();
                (*it)->wait();
            }
        environment_.restore();
        std::error_code ignored;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ignored);
    }

    static constexpr const char* python = "/usr/bin/python3";

    // A StatusNotifierWatcher with a host: the monitor's icon and menu register with it.
    void startTrayHost() {
        keep(platform::spawnHidden({python, QUILLAR_TRAY_HOST, "watch", items().string()}));
        ASSERT_TRUE(waitFor([] { return busNameTaken("org.kde.StatusNotifierWatcher"); }));
    }

    platform::ChildProcess& startMonitor() {
        keep(platform::spawnHidden({(programs() / "KORVENTAQuillarMonitor").string()}));
        return *children_.back();
    }

    // The bus name of the monitor's tray item once it registered; empty when none did.
    std::string trayItem(int timeoutMs = 15000) {
        std::string item;
        waitFor(
            [&] {
                item = readText(items());
                return !item.empty();
            },
            timeoutMs);
        return item.substr(0, item.find('\n'));
    }

    // The menu as the tray host shows it: "<label>" or "<label> [checked]", sub-menu entries
    // with two leading blanks, "-" for a separator.
    std::vector<std::string> menu() {
        const platform::ProgramOutput run =
            platform::runAndRead({python, QUILLAR_TRAY_HOST, "layout", trayItem()});
        std::vector<std::string> entries;
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream parts(line);
            int depth = 0;
            int id = 0;
            parts >> depth >> id;
            std::string rest;
            std::getline(parts, rest);
            entries.push_back(std::string(2 * static_cast<std::size_t>(depth - 1), ' ') +
                              rest.substr(rest.find_first_not_of(' ')));
        }
        return entries;
    }
    bool menuShows(const std::vector<std::string>& expected, int timeoutMs = 10000) {
        return waitFor([&] { return menu() == expected; }, timeoutMs);
    }
    void click(const std::string& label) {
        EXPECT_EQ(
            platform::runAndRead({python, QUILLAR_TRAY_HOST, "click", trayItem(), label}).exitCode,
            0)
            << label;
    }

    // A command id sent to the tray window, as another program sends it.
    static bool command(int id) {
        return platform::sendWindowMessage(
            monitorChannel, {platform::wmCommand, static_cast<std::uint64_t>(id), 0, {}});
    }

    // The notification daemon's log: one line per notification.
    std::string notifications() const { return readText(root_ / "notifications"); }
    bool notified(const std::string& text, int timeoutMs = 10000) const {
        return waitFor(
            [&] { return notifications().find("\"" + text + "\"") != std::string::npos; },
            timeoutMs);
    }
    // Every line the programs logged (the file's name carries the date, and it may roll).
    std::string log() const {
        std::string all;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(root_ / "log", error))
            all += readText(entry.path());
        return all;
    }
    bool logHas(const std::string& text, int timeoutMs = 10000) const {
        return waitFor([&] { return log().find(text) != std::string::npos; }, timeoutMs);
    }

    static std::vector<int> running(const char* program) {
        return platform::findProcessesByImage(program, false);
    }

    std::filesystem::path programs() const { return root_ / "programs"; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path data() const { return root_ / "data"; }
    std::filesystem::path run() const { return root_ / "run"; }
    std::filesystem::path items() const { return root_ / "tray-items"; }

    static std::string readText(const std::filesystem::path& path) { return readAll(path); }
    static bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
        return waitUntil(condition, timeoutMs, 50);
    }
    static std::size_t count(const std::string& text, const std::string& part) {
        return occurrences(text, part);
    }
    static bool busNameTaken(const char* name) {
        return platform::startHidden({python, QUILLAR_TRAY_HOST, "has", name}, true) == 0;
    }

    void keep(std::unique_ptr<platform::ChildProcess> child) {
        ASSERT_TRUE(child);
        children_.push_back(std::move(child));
    }

    std::filesystem::path root_;
    std::string display_;
    ScopedEnvironment environment_;
    std::vector<std::unique_ptr<platform::ChildProcess>> children_;
};

} // namespace quillar::testing
