// A user's world for the worker's process tests: private home, runtime, data, state and log
// folders, and a program folder holding copies of the worker, the monitor stand-in and the
// service, as an installation has them side by side.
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

#include "platform/process/process.h"
#include "test_environment.h"

namespace quillar::testing {

class WorkerWorld : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = makeUniqueTestFolder("quillar-worker");
        for (const char* name : {"home", "run", "data", "state", "log", "programs"})
            makePrivateTestFolder(root_ / name);
        environment_.set("HOME", (root_ / "home").string());
        environment_.set("XDG_RUNTIME_DIR", (root_ / "run").string());
        environment_.set("QUILLAR_DATA_DIR", (root_ / "data").string());
        environment_.set("XDG_STATE_HOME", (root_ / "state").string());
        environment_.set("QUILLAR_STANDIN_RECORD", (root_ / "monitor.record").string());
        std::ofstream(root_ / "run" / "KORVENTAQuillar.ini")
            << "[KORVENTAQuillar]\nLog File=" << (root_ / "log" / "all.log").string()
            << "\nLog Level=5\n";
        installPrograms();
    }
    void TearDown() override {
        for (auto& child : children_)
            if (!child->exitCodeIfEnded()) {
                child->kill();
                child->wait();
            }
        environment_.restore();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // The programs copied (again) into the program folder; the worker deletes its own file in
    // some modes.
    void installPrograms() {
        const auto copy = [&](const char* from, const char* name) {
            if (!std::filesystem::exists(programs() / name))
                std::filesystem::copy_file(from, programs() / name);
        };
        copy(QUILLAR_WORKER, "KORVENTAQuillarWorker");
        copy(QUILLAR_MONITOR_STAND_IN, "KORVENTAQuillarMonitor");
        copy(QUILLAR_SERVICE, "KORVENTAQuillar");
    }

    std::filesystem::path programs() const { return root_ / "programs"; }
    std::filesystem::path worker() const { return programs() / "KORVENTAQuillarWorker"; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path data() const { return root_ / "data"; }
    const std::filesystem::path& root() const { return root_; }

    // Runs the worker with the arguments (each one argv entry) and waits; its exit code.
    int runWorker(const std::vector<std::string>& arguments) {
        installPrograms();
        std::vector<std::string> argv{worker().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return platform::startHidden(argv, true);
    }
    // Starts one of the program folder's programs and keeps it; the test ends it if it still runs.
    platform::ChildProcess& start(const std::vector<std::string>& argv) {
        installPrograms();
        auto child = platform::spawnHidden(argv);
        if (!child)
            throw std::runtime_error("cannot start " + argv.front());
        children_.push_back(std::move(child));
        return *children_.back();
    }

    // Ids of the running processes of that program file.
    static std::vector<int> running(const char* program) {
        return platform::findProcessesByImage(program, false);
    }
    // Polls the condition every 20 ms until it holds (true) or the time is up (false).
    static bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
        return waitUntil(condition, timeoutMs, 20);
    }

    // Every line the programs logged (the log may roll its file, so every file of the folder).
    std::string log() const {
        std::string all;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(root_ / "log", error))
            all += readText(entry.path());
        return all;
    }
    // What the monitor stand-ins recorded, "<pid> <what>" per line.
    std::string monitorRecord() const { return readText(root_ / "monitor.record"); }
    bool logHas(const std::string& text, int timeoutMs = 10000) const {
        return waitFor([&] { return log().find(text) != std::string::npos; }, timeoutMs);
    }

    static std::string readText(const std::filesystem::path& path) { return readAll(path); }
    static std::size_t count(const std::string& text, const std::string& part) {
        return occurrences(text, part);
    }

  private:
    std::filesystem::path root_;
    ScopedEnvironment environment_;
    std::vector<std::unique_ptr<platform::ChildProcess>> children_;
};

} // namespace quillar::testing
