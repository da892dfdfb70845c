// A private world for one log test: its own home, runtime and state folders, a fixed clock,
// and the process-wide log state reset before and after.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/testing.h"
#include "platform/process/process.h"
#include "platform/system/clock.h"
#include "test_environment.h"

namespace quillar::testing {

// Runs a log test against its own folders, environment and clock, and takes the written log files
// apart for checking. SetUp prepares all three before it resets the log state, so a test must
// configure the log itself afterwards. The clock is one moment shared by the process, which a test
// moves by assigning to fakeTime(). For checking, messagesIn chains filesIn, linesOf and
// parseLine.
inline std::chrono::system_clock::time_point& fakeTime() {
    static std::chrono::system_clock::time_point moment;
    return moment;
}

// Reads the moment anew at each call, so a changed fakeTime() takes effect without installing the
// clock again.
inline std::chrono::system_clock::time_point fakeNow() {
    return fakeTime();
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One log line taken apart; nothing when it does not have the log line's form.
struct LogLine {
    std::string timestamp, tag, processId, threadId, message;
};

inline std::optional<LogLine> parseLine(const std::string& line) {
    // The last tag alternative is empty: a line without a tag has two spaces after the timestamp
    // and yields an empty tag. Both ids must have exactly five digits, as in "2025-06-03
    // 14:21:12.045 [INFO ] [00012-00034] ready".
    static const std::regex form(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}) )"
                                 R"((\[FATAL\]|\[ERROR\]|\[WARN \]|\[INFO \]|\[DEBUG\]|) )"
                                 R"(\[(\d{5})-(\d{5})\] (.*)$)");
    std::smatch parts;
    if (!std::regex_match(line, parts, form))
        return std::nullopt;
    return LogLine{parts[1], parts[2], parts[3], parts[4], parts[5]};
}

// A final newline adds no empty line, but blank lines inside count: "a\n\nb\n" gives "a", "" and
// "b".
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = std::filesystem::temp_directory_path() /
               ("quillar-log-" + std::to_string(platform::processId()) + "-" + info->name());
        // A run that ended before TearDown may have left a folder of this name.
        std::filesystem::remove_all(root);
        for (const char* sub : {"home", "run", "state", "data", "logs"})
            std::filesystem::create_directories(root / sub);
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
        environment.set("HOME", (root / "home").string());
#ifdef _WIN32
        // Windows' home folder is %HOMEDRIVE%%HOMEPATH%.
        const std::string drive = root.root_name().string();
        environment.set("HOMEDRIVE", drive);
        // The rest of the path after the drive: "C:\Temp\home" splits into "C:" and "\Temp\home".
        environment.set("HOMEPATH", (root / "home").string().substr(drive.size()));
#endif
        environment.set("XDG_RUNTIME_DIR", (root / "run").string());
        environment.set("XDG_STATE_HOME", (root / "state").string());
        environment.set("QUILLAR_DATA_DIR", (root / "data").string());
        logs = root / "logs";
        fakeTime() = localMoment(2025, 6, 3, 14, 21, 12, 45);
        platform::setClockForTesting(&fakeNow);
        resetLogStateForTesting();
    }
    void TearDown() override {
        // The log is reset while its folder, the test clock and the environment are still in
        // place.
        resetLogStateForTesting();
        platform::setClockForTesting(nullptr);
        environment.restore();
        std::filesystem::remove_all(root);
    }

    // Writes an ini file and returns its path, in UTF-8.
    std::string writeIni(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return utf8Path(path);
    }

    std::string iniFor(const std::string& logFile, int level, int maxSize = 0) {
        std::string text = "[KORVENTAQuillar]\nLog File=" + logFile +
                           "\nLog Level=" + std::to_string(level) + "\n";
        // With 0 the ini has no size line at all, rather than a size of zero.
        if (maxSize)
            text += "Log MaxSize=" + std::to_string(maxSize) + "\n";
        return text;
    }

    // File name -> content of every file in the folder.
    std::map<std::string, std::string> filesIn(const std::filesystem::path& folder) const {
        // Sorted by name, which also fixes the order in which messagesIn reads the files.
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.is_regular_file())
                files[entry.path().filename().string()] = readFile(entry.path());
        return files;
    }

    // The messages (the part after "] ") of every line in the folder's files, in file order.
    std::vector<std::string> messagesIn(const std::filesystem::path& folder) const {
        std::vector<std::string> messages;
        for (const auto& [name, content] : filesIn(folder))
            for (const auto& line : linesOf(content)) {
                const auto parsed = parseLine(line);
                // An unparsed line is kept and marked, so a comparison with the expected messages
                // shows it.
                messages.push_back(parsed ? parsed->message : "not a log line: " + line);
            }
        return messages;
    }

    std::filesystem::path root, logs;
    ScopedEnvironment environment;
};

} // namespace quillar::testing
