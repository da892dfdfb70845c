// --help and --version of the three real programs: the answer on standard output with exit code
// 0, and nothing else done: no lock, no log, no data folder, no display needed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cert_files.h"
#include "platform/process/process.h"
#include "version.h"
#include "worker_app.h"

namespace quillar {
namespace {

namespace fs = std::filesystem;

struct Program {
    const char* name;
    const char* file;
};

const std::vector<Program> programs = {{"KORVENTAQuillar", QUILLAR_SERVICE},
                                       {"KORVENTAQuillarMonitor", QUILLAR_MONITOR},
                                       {"KORVENTAQuillarWorker", QUILLAR_WORKER}};

// The names below the folder, every level.
std::vector<std::string> contents(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error))
        names.push_back(fs::relative(entry.path(), folder).string());
    return names;
}

class ProgramInfo : public ::testing::Test {
  protected:
    // The program run in a private world whose log ini would make it log, without a display.
    platform::ProgramOutput run(const Program& program, const char* argument) {
        for (const char* name : {"home", "run", "state", "log"})
            fs::create_directories(world.path() / name);
        fs::permissions(world.path() / "run", fs::perms::owner_all);
        std::ofstream(world.path() / "run" / "KORVENTAQuillar.ini")
            << "[KORVENTAQuillar]\nLog File=" << (world.path() / "log" / "all.log").string()
            << "\nLog Level=5\n";
        const std::string at = world.path().string();
        return platform::runAndRead({"/usr/bin/env", "-i", "HOME=" + at + "/home",
                                     "XDG_RUNTIME_DIR=" + at + "/run",
                                     "XDG_STATE_HOME=" + at + "/state",
                                     "QUILLAR_DATA_DIR=" + at + "/data", program.file, argument});
    }
    testing::TempFolder world{"quillar-program-info"};
};

TEST_F(ProgramInfo, HelpAndVersionAnswerAndStartNothing) {
    for (const Program& program : programs) {
        for (const char* argument : {"--version", "--help"}) {
            SCOPED_TRACE(std::string(program.name) + " " + argument);
            const platform::ProgramOutput answer = run(program, argument);
            EXPECT_EQ(answer.exitCode, 0) << answer.errors;
            EXPECT_EQ(answer.errors, "");
            if (std::string(argument) == "--version")
                EXPECT_EQ(answer.output,
                          std::string(program.name) + " " + service::serviceVersion + "\n");
            else
                EXPECT_TRUE(answer.output.starts_with(std::string("usage: ") + program.name))
                    << answer.output;
            EXPECT_EQ(contents(world.path() / "run"),
                      std::vector<std::string>{"KORVENTAQuillar.ini"});
            EXPECT_TRUE(contents(world.path() / "log").empty());
            EXPECT_TRUE(contents(world.path() / "state").empty());
            EXPECT_FALSE(fs::exists(world.path() / "data"));
        }
    }
}

// The worker's usage lists every switch, one line each, and is what an unknown command line
// gets too.
TEST_F(ProgramInfo, TheWorkersUsageIsItsHelp) {
    const Program& worker = programs.back();
    const std::string help = run(worker, "--help").output;
    EXPECT_EQ(help, worker::workerUsage);
    for (const char* word :
         {"-installCert [-renew]", "-importRootCACert [-user]", "-removeRootCACert", "-start ",
          "-stop ", "-restart ", "-allstop ", "-reset ", "-monitorstart ", "-watchdog ",
          "-uninstalldetect UNINSTALLER ARG", "-delete PATH", "-KeyToByte FILE"})
        EXPECT_NE(help.find("\n  " + std::string(word)), std::string::npos) << word;
    for (const char* unknown : {"-bogus", "--helpme", "-installCert -later"}) {
        const platform::ProgramOutput answer = run(worker, unknown);
        EXPECT_EQ(answer.exitCode, 0) << unknown;
        EXPECT_EQ(answer.errors, help) << unknown;
    }
}

} // namespace
} // namespace quillar
