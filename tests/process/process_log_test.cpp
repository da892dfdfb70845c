// Programs meeting across processes: the named mutex, the debug-mode pulse and the shared log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "platform/ipc/named_mutex.h"
#include "platform/process/process.h"
#include "program/log_setup.h"
#include "test_environment.h"

namespace fs = std::filesystem;
using namespace quillar;

namespace {

// A file that is missing or cannot be opened gives an empty string, not an error, so waitForText
// can poll a log that does not exist yet.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test: a fresh home, runtime, state and data folder that the probes inherit.
class ProcessTest : public ::testing::Test {
  protected:
    // The process id and the test name keep runs side by side out of each other's folders. The
    // remove_all before the folders are made clears what an earlier process with the same id may
    // have left.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = fs::temp_directory_path() /
               ("quillar-process-" + std::to_string(platform::processId()) + "-" + info->name());
        fs::remove_all(root);
        for (const char* sub : {"home", "run", "state", "data", "logs", "marks"})
            fs::create_directories(root / sub);
        // The XDG rules want the runtime folder open to its owner alone.
        fs::permissions(root / "run", fs::perms::owner_all);
        // Set in this process, so its own mutex and event calls see the same folders as the probes
        // it starts.
        environment.set("HOME", root / "home");
        environment.set("XDG_RUNTIME_DIR", root / "run");
        environment.set("XDG_STATE_HOME", root / "state");
        environment.set("QUILLAR_DATA_DIR", root / "data");
    }
    // Runs for every test, also those that never opened the event. The event is closed while the
    // environment still names this test's folders, and the folders go last.
    void TearDown() override {
        closeDebugEvent();
        environment.restore();
        fs::remove_all(root);
    }

    // The program's path goes in front, so the caller's list starts at argv[1]: {"try-mutex",
    // "Single"} reaches the probe as argc 3, the count its main demands for that mode.
    std::unique_ptr<platform::ChildProcess> probe(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), QUILLAR_PROBE);
        return platform::spawnHidden(arguments);
    }
    // Builds the path only. A file's existence is the signal, so each signal within a test needs a
    // name of its own.
    std::string mark(const std::string& name) const { return (root / "marks" / name).string(); }

    // Waits until the file exists; fails early when the child ended first.
    static bool waitForFile(const std::string& file, platform::ChildProcess& child) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            // Looked for before the child's state, so a child that made the file and had already
            // ended still counts as ready.
            if (fs::exists(file))
                return true;
            if (child.exitCodeIfEnded())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Waits until the file holds the text.
    static bool waitForText(const fs::path& file, const std::string& text) {
        // No child is watched here, so a probe that died costs the full 20 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (readFile(file).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // The stream is a temporary that closes at the end of the statement, so the settings are
    // complete on disk before the caller pulses the event or starts a probe.
    void writeIni(const std::string& logFile, int maxSize = 0) {
        std::ofstream(root / "run/KORVENTAQuillar.ini")
            << "[KORVENTAQuillar]\nLog File=" << logFile << "\nLog Level=5\nLog MaxSize=" << maxSize
            << "\n";
    }

    fs::path root;
    quillar::testing::ScopedEnvironment environment;
};

class processMutex : public ProcessTest {};

TEST_F(processMutex, HeldByAnotherProcessUntilItExitsOrIsKilled) {
    // Both rounds use the mutex "Single", but their mark files differ: a ready file left from the
    // first round would end the second round's wait before its holder had the mutex.
    for (const bool killed : {false, true}) {
        const std::string ready = mark(killed ? "ready-kill" : "ready-exit");
        const std::string quit = mark(killed ? "quit-kill" : "quit-exit");
        auto holder = probe({"hold-mutex", "Single", ready, quit});
        ASSERT_NE(holder, nullptr);
        ASSERT_TRUE(waitForFile(ready, *holder));

        EXPECT_EQ(platform::takeNamedMutex("Single", 0), nullptr);
        EXPECT_EQ(probe({"try-mutex", "Single"})->wait(), 1);
        EXPECT_NE(platform::takeNamedMutex("Other", 0), nullptr);

        if (killed) {
            // The quit file is never written in this round, so the holder is still waiting with
            // the mutex in hand when the kill comes.
            ASSERT_TRUE(holder->kill());
            EXPECT_EQ(holder->wait(), 9);
        } else {
            std::ofstream(quit) << "quit\n";
            EXPECT_EQ(holder->wait(), 0);
        }
        // The mutex taken here is a temporary, released at the end of the statement. If it lived
        // on, the probe on the next line would answer 1, not 0.
        EXPECT_NE(platform::takeNamedMutex("Single", 0), nullptr) << "killed " << killed;
        EXPECT_EQ(probe({"try-mutex", "Single"})->wait(), 0);
    }
}

class processDebugMode : public ProcessTest {};

TEST_F(processDebugMode, PulsesFlipAnotherProcessLogging) {
    // Has to come before the probe starts: the probe opens the event with false and exits with 3
    // if that fails.
    ASSERT_TRUE(openDebugEvent(true)); // the monitor's part: make the event and pulse it
    auto watcher = probe({"watch", mark("ready"), mark("quit")});
    ASSERT_NE(watcher, nullptr);
    ASSERT_TRUE(waitForFile(mark("ready"), *watcher));

    const fs::path logFile = root / "logs/probe.txt";
    // Written only after the ready mark, so the probe's setLog ran without these settings and the
    // pulse is what must bring them in.
    writeIni(logFile.string());
    ASSERT_TRUE(pulseDebugEvent());
    // The probe's log file carries the date, so it is the one file the folder will hold.
    const auto dated = [&] {
        for (const auto& entry : fs::directory_iterator(root / "logs"))
            return entry.path();
        return fs::path();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (dated().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(dated().empty());
    EXPECT_TRUE(waitForText(dated(), "[QuillarProbe][Normal] Log state: Enable\n"));

    // The settings go before the pulse, since the pulse is what makes the watcher look at them.
    fs::remove(root / "run/KORVENTAQuillar.ini");
    ASSERT_TRUE(pulseDebugEvent());
    EXPECT_TRUE(waitForText(dated(), "[QuillarProbe][Normal] Log state: Disable\n"));

    std::ofstream(mark("quit")) << "quit\n";
    // The probe joins its watcher thread before it exits, so the log is final when it is read
    // below.
    EXPECT_EQ(watcher->wait(), 0);
    const std::string text = readFile(dated());
    // First and last hit agree when the text occurs once. They would also agree if it were absent,
    // which the wait after the first pulse checks.
    EXPECT_EQ(text.find("Log state: Enable"), text.rfind("Log state: Enable"));
}

class processLog : public ProcessTest {};

TEST_F(processLog, TwoWritersShareOneFolderWithRollover) {
    // A line such as "Line: A 999" takes 83 bytes with its prefix, so about 49 lines fill a file
    // and the 2000 lines of both writers make some 40 files.
    constexpr int lineCount = 1000;
    constexpr int maxSize = 4000;
    writeIni((root / "logs/shared.txt").string(), maxSize);
    const std::string tags[] = {"A", "B"};
    std::vector<std::unique_ptr<platform::ChildProcess>> writers;
    for (const auto& tag : tags) {
        writers.push_back(probe(
            {"write-lines", std::to_string(lineCount), tag, mark("ready" + tag), mark("go")}));
        ASSERT_NE(writers.back(), nullptr);
    }
    for (std::size_t i = 0; i < writers.size(); ++i)
        ASSERT_TRUE(waitForFile(mark("ready" + tags[i]), *writers[i]));
    // Written once both writers are ready, so that they write at the same time; otherwise the
    // first could finish before the second had started.
    std::ofstream(mark("go")) << "go\n";
    for (auto& writer : writers)
        EXPECT_EQ(writer->wait(), 0);

    // Files in order of date and rollover number.
    const std::regex fileName(R"(shared_(\d{8})(?:_(\d+))?\.txt)");
    // The number is kept as an int because as text "_10" would sort before "_2". The day's file
    // without a suffix counts as number 0.
    std::map<std::pair<std::string, int>, fs::path> files;
    for (const auto& entry : fs::directory_iterator(root / "logs")) {
        std::smatch parts;
        const std::string name = entry.path().filename().string();
        ASSERT_TRUE(std::regex_match(name, parts, fileName)) << name;
        files[{parts[1], parts[2].matched ? std::stoi(parts[2]) : 0}] = entry.path();
    }
    // The writers rolled over dozens of times; each kept the newest files of the day only.
    std::string names;
    for (const auto& [key, path] : files)
        names += " " + path.filename().string();
    ASSERT_EQ(files.size(), static_cast<std::size_t>(keptRolledFiles + 1)) << names;
    ASSERT_GT(files.begin()->first.second, 10);

    const std::regex lineForm(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[DEBUG\] )"
                              R"(\[(\d{5})-\d{5}\] (.*))");
    const std::regex lineMessage(R"(\[QuillarProbe-([AB])\]\[Normal\] Line: ([AB]) (\d+))");
    std::map<std::string, int> next{{"A", -1}, {"B", -1}}; // -1: not seen yet
    std::map<std::string, std::set<std::string>> pids;
    int expectedNumber = files.begin()->first.second;
    for (const auto& [key, path] : files) {
        EXPECT_EQ(key.second, expectedNumber++) << "no file number is skipped";
        const std::string text = readFile(path);
        // Must stop the test on an empty file, since back() on an empty string is undefined. The
        // newline check after it shows that no file ends in a torn line.
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.back(), '\n') << path;
        std::istringstream in(text);
        std::string line, last;
        while (std::getline(in, line)) {
            // Kept for the size check after the loop, also for lines that are not counted below.
            // With 49 lines of 83 bytes, 4067 less the last line and its newline is 3984, within
            // 4000.
            last = line;
            std::smatch parts, message;
            ASSERT_TRUE(std::regex_match(line, parts, lineForm)) << line;
            const std::string body = parts[2];
            if (!std::regex_match(body, message, lineMessage)) {
                EXPECT_TRUE(body.find("Log Enable") == 0 ||
                            body.find("Compile Time") != std::string::npos ||
                            body.find("Log state: Enable") != std::string::npos)
                    << line;
                continue;
            }
            const std::string tag = message[2];
            // The tag stands in the program name given to setLog and again in the message; a
            // mismatch would mean that two writers' lines got mixed.
            EXPECT_EQ(message[1], tag);
            pids[tag].insert(parts[1]);
            // Each process's lines come in its own order, across files in number order.
            EXPECT_TRUE(next[tag] < 0 || std::stoi(message[3]) == next[tag]) << line;
            // Follows the number just read, so one gap fails once and not for each line after it.
            // If the first kept line is "A 640", the next one from A must be 641.
            next[tag] = std::stoi(message[3]) + 1;
        }
        // The size test runs before each line: only the last line may pass the limit.
        EXPECT_LE(text.size() - last.size() - 1, static_cast<std::size_t>(maxSize)) << path;
    }
    // A writer with any line in the kept files has all its later lines there too, down to its
    // last; one that ran far ahead may have only deleted files.
    for (const std::string& tag : tags) {
        // Lines count from 0, so a writer seen to its end leaves 1000 here.
        EXPECT_TRUE(next[tag] == -1 || next[tag] == lineCount) << tag << " ends at " << next[tag];
        EXPECT_LE(pids[tag].size(), 1u) << tag;
    }
    EXPECT_TRUE(next["A"] == lineCount || next["B"] == lineCount);
    // Compared only when both writers have lines in the kept files, as two empty sets would be
    // equal.
    EXPECT_TRUE(pids["A"].empty() || pids["B"].empty() || pids["A"] != pids["B"]);
}

} // namespace
