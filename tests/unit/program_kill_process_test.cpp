// Ending programs by name: the polite Suicide, the kill, and the report of a program that survives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/file_endings.h"
#include "log_capture.h"
#include "program/kill_process.h"
#include "program/program_names.h"
#include "sleeper_program.h"
#include "toolbox/commands.h"

namespace quillar {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using toolboxKill = testing::SleeperProgram;

TEST_F(toolboxKill, killProcessEndsTheProgramAtTheFirstPass) {
    testing::LogCapture log;
    EXPECT_TRUE(killProcess("QuillarWorker", name_.c_str()));
    EXPECT_EQ(child_->wait(), 9);
    EXPECT_FALSE(isProcessRunning(name_.c_str()));
    const std::string text = log.text();
    EXPECT_THAT(text,
                HasSubstr("[Normal] [QuillarWorker] kill " + name_ + " shutdown state: Success\n"));
    EXPECT_THAT(text, Not(HasSubstr("Start command kill mode")));
    // Nobody serves a channel of that name: the request goes out on the lock path only.
    EXPECT_THAT(text, HasSubstr("[Normal] Send message final result: Success\n"));
}

// The snapshot passes end only the exact name; the search ignores case. A program whose name
// differs in case is therefore found but never ended, and both passes are reported.
TEST_F(toolboxKill, aProgramThatSurvivesIsReportedAfterBothPasses) {
    std::string otherCase = name_;
    otherCase[0] = 'q';
    testing::LogCapture log;
    EXPECT_FALSE(killProcess("QuillarWorker", otherCase.c_str()));
    EXPECT_TRUE(isProcessRunning(name_.c_str()));
    const std::string text = log.text();
    const std::string head = "[Normal] [QuillarWorker] ";
    for (const std::string& line : {
             head + "QuillarWorker kill " + otherCase + " fail\n",
             head + "Start command kill mode\n",
             "[Normal] Command: kill -KILL " + otherCase + "\n",
             "[Normal] [QuillarWorker] Wait for " + otherCase + " shutdown: 0\n",
             "[Normal] [QuillarWorker] Wait for " + otherCase + " shutdown: 29\n",
             "[Error] [QuillarWorker] kill " + otherCase + " shutdown state: Fail\n",
         })
        EXPECT_THAT(text, HasSubstr(line));
    EXPECT_THAT(text, Not(HasSubstr("shutdown: 30\n")));
    EXPECT_THAT(text, Not(HasSubstr(" success\n")));
}

// Channels are named like the programs of the system the protocol comes from; the program file
// is the name without ".exe", and that is the process the kill must find.
TEST_F(toolboxKill, theChannelNameFindsTheProgramFile) {
#ifdef _WIN32
    // The program file itself carries the ".exe", so the channel name is the file's name (its
    // ending may come in capitals).
    const std::string channel = name_.substr(0, name_.size() - 4) + ".EXE";
#else
    const std::string channel = name_ + ".exe";
#endif
    testing::LogCapture log;
    EXPECT_TRUE(killProcess("QuillarWorker", channel.c_str()));
    EXPECT_FALSE(isProcessRunning(name_.c_str()));
    EXPECT_THAT(log.text(), HasSubstr("kill " + channel + " shutdown state: Success\n"));
}

TEST(programNames, ProgramFileOfAChannelName) {
    const struct {
        const char* channel;
        const char* file;
    } cases[] = {
        {"KORVENTAQuillarMonitor.exe", "KORVENTAQuillarMonitor"},
        {"KORVENTAQuillar.EXE", "KORVENTAQuillar"},
        {"KORVENTAQuillarWatchdog", "KORVENTAQuillarWatchdog"},
        {"name.exe.exe", "name.exe"},
        {".exe", ".exe"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(programFileOf(c.channel), c.file) << c.channel;
    EXPECT_EQ(programFileOf(monitorChannel) + programSuffix, monitorProgram);
    EXPECT_EQ(programFileOf(serviceChannel) + programSuffix, serviceProgram);
}

TEST(toolboxProcess, killProcessWithoutANameWarns) {
    testing::LogCapture log;
    EXPECT_FALSE(killProcess("QuillarWorker", nullptr));
    // A regular expression of the standard library: GoogleTest's own has no brackets on Windows.
    const std::regex warning(R"(\[Warning\] Parameter inputTo is null at )"
                             R"(common/program/kill_process\.cpp [0-9]+\n)");
    EXPECT_TRUE(std::regex_search(log.text(), warning)) << log.text();
}

} // namespace
} // namespace quillar
