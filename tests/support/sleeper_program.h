// A running copy of sleep (on Windows of ping) under a program name longer than the 15 characters
// of a process's short name, for the tests that find and end programs by name.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/process/process.h"
#include "test_environment.h"
#include "toolbox/commands.h"

namespace quillar::testing {

class SleeperProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("toolbox-kill-" + std::to_string(platform::processId()));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        name_ = "QuillarTestSleeperProgram" + std::to_string(platform::processId());
#ifdef _WIN32
        // Windows has no sleep program: ping waits a second between its 61 echoes. The name of
        // a program's image carries its ".exe".
        name_ += ".exe";
        std::filesystem::copy_file(windowsSystemProgram("PING.EXE"), folder_ / name_);
        child_ = platform::spawnHidden({(folder_ / name_).string(), "-n", "61", "127.0.0.1"});
#else
        std::filesystem::copy_file("/bin/sleep", folder_ / name_);
        child_ = platform::spawnHidden({(folder_ / name_).string(), "60"});
#endif
        ASSERT_TRUE(child_);
        for (int round = 0; round < 500 && !isProcessRunning(name_.c_str()); ++round)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(isProcessRunning(name_.c_str()));
    }
    void TearDown() override {
        if (child_) {
            child_->kill();
            child_->wait();
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::filesystem::path folder_;
    std::string name_;
    std::unique_ptr<platform::ChildProcess> child_;
};

} // namespace quillar::testing
