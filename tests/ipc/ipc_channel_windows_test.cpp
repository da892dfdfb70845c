// The channel between real Windows processes: a receiving probe with hooks that write log
// lines, and sending probes with signed, altered, stale and oversized records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/channel.h"
#include "platform/files/folders.h"
#include "platform/process/process.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace quillar;

namespace {

// Runs receiving and sending probes as separate processes and judges them by their exit codes and
// by the log files they share. A test opens a receiver with serve, runs senders to their end with
// run, waits with logShows for the receiver's log line, then ends the receiver with quit and
// counts lines in the log. The waits matter because a sender's exit does not prove that the
// receiver has acted yet. TearDown kills receivers that a failed test left running.
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Each test: its own folder with the log ini and the probes' marks, and a channel name no other
// test program running beside it uses.
class ipcChannelWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        root_ = fs::temp_directory_path() /
                ("qipc-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(root_ / "logs");
        // The temporary stream is closed at the end of this statement, so the ini is complete on
        // disk before a probe reads it.
        std::ofstream(ini()) << "[KORVENTAQuillar]\nLog File=" << utf8(root_ / "logs" / "ipc.txt")
                             << "\nLog Level=5\n";
        // The tests of one run share this name, so a receiver must be gone before the next test
        // opens the channel.
        channel_ = "KORVENTAQuillarTest" + std::to_string(platform::processId());
    }
    void TearDown() override {
        for (auto& server : servers_) {
            // Receivers end before the folder is deleted: Windows can refuse to delete a file that
            // a running process holds open.
            if (!server->exitCodeIfEnded()) {
                server->kill();
                server->wait();
            }
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::string ini() const { return utf8(root_ / "log.ini"); }
    std::string mark(const std::string& name) const { return utf8(root_ / name); }

    std::unique_ptr<platform::ChildProcess> probe(const std::vector<std::string>& arguments) {
        // The ini goes in after the mode, where the probe expects it: {"send-large", channel}
        // becomes "ipc_probe.exe send-large <ini> <channel>".
        std::vector<std::string> line{platform::executePath() + "\\ipc_probe.exe", arguments.at(0),
                                      ini()};
        line.insert(line.end(), arguments.begin() + 1, arguments.end());
        return platform::spawnHidden(line);
    }
    int run(const std::vector<std::string>& arguments) {
        auto child = probe(arguments);
        // -1000 stands for a probe that did not start; the probe's own codes are 0, 1, 2, 3 and
        // 64.
        return child ? child->wait() : -1000;
    }

    // Starts a receiving probe and waits until its channel is open (or it ended).
    platform::ChildProcess& serve(const std::string& tag) {
        // The vector owns the process through a pointer, so the reference returned here stays
        // valid when a second serve makes the vector grow.
        servers_.push_back(probe({"serve", channel_, mark(tag + "-ready"), mark(tag + "-quit")}));
        platform::ChildProcess& server = *servers_.back();
        EXPECT_TRUE(waitFor([&] { return fs::exists(root_ / (tag + "-ready")); }, &server)) << tag;
        return server;
    }
    int quit(const std::string& tag, platform::ChildProcess& server) {
        std::ofstream(root_ / (tag + "-quit")) << "quit\n";
        // No process is passed to watch, since its end is the very condition. A receiver that left
        // its loop and closed the channel gives 3; one still running after 20 seconds is killed.
        if (!waitFor([&] { return server.exitCodeIfEnded().has_value(); }, nullptr))
            server.kill();
        return server.wait();
    }

    std::string logText() const {
        std::string all;
        // Files come in no fixed order, so callers search and count in the joined text and do not
        // rely on order between files.
        for (const auto& entry : fs::directory_iterator(root_ / "logs")) {
            std::ifstream file(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << file.rdbuf();
            all += text.str();
        }
        return all;
    }
    bool logShows(const std::string& part, platform::ChildProcess* alive) {
        return waitFor([&] { return logText().find(part) != std::string::npos; }, alive);
    }

    template <typename Condition>
    static bool waitFor(Condition condition, platform::ChildProcess* alive) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition())
                return true;
            // The process may have met the condition between the check above and its end, so the
            // condition is tested once more before giving up.
            if (alive != nullptr && alive->exitCodeIfEnded())
                return condition();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    fs::path root_;
    std::string channel_;
    std::vector<std::unique_ptr<platform::ChildProcess>> servers_;
};

TEST_F(ipcChannelWindows, onlySignedFreshRecordsOfThisUserReachTheHooks) {
    platform::ChildProcess& server = serve("r");
    // Signed now: accepted.
    EXPECT_EQ(run({"send-window", "0", "QuillarWorker", channel_, instructionStop}), 0);
    EXPECT_TRUE(logShows("Probe hook: stop", &server));
    // Altered after signing, or signed too long ago: delivered, and dropped by the receiver.
    EXPECT_EQ(run({"send-altered", channel_, instructionRestart}), 0);
    EXPECT_EQ(run({"send-window", "3", "QuillarWorker", channel_, instructionRestart}), 0);
    // Larger than a block may be: refused by the sender, nothing arrives.
    EXPECT_EQ(run({"send-large", channel_}), 1);
    // The last record sent must be judged before the receiver is told to quit, or the counts below
    // could come up short.
    EXPECT_TRUE(logShows("Replay attack", &server));
    EXPECT_EQ(quit("r", server), 3);

    const std::string text = logText();
    EXPECT_EQ(countOf(text, "Receive COPYDATA message: "), 1u);
    // One failure for the altered record and one for the stale one. The oversized record adds
    // none, as it never arrived.
    EXPECT_EQ(countOf(text, "Verify QuillarMessage fail"), 2u);
    EXPECT_THAT(text, HasSubstr("QuillarMessage verify state: Fail"));
    EXPECT_EQ(countOf(text, "Probe hook: stop"), 1u);
    EXPECT_THAT(text, Not(HasSubstr("Probe hook: restart")));
    EXPECT_THAT(text, Not(HasSubstr("dropped"))); // no sender was taken for another user
}

TEST_F(ipcChannelWindows, aSendReachesTheHookOncePerPath) {
    platform::ChildProcess& server = serve("b");
    EXPECT_EQ(run({"send", "QuillarWorker", channel_, instructionStart}), 0);
    EXPECT_TRUE(logShows("IPC Message Lock Mode: Recivie start message", &server));
    EXPECT_EQ(quit("b", server), 3);
    const std::string text = logText();
    EXPECT_EQ(countOf(text, "Receive COPYDATA message: QuillarInstruction_Start"), 1u);
    // One run comes from the window message, counted once above, and one from the lock path.
    // "Probe hook: restart" would not match this text.
    EXPECT_EQ(countOf(text, "Probe hook: start"), 2u);
}

TEST_F(ipcChannelWindows, aSecondReceiverIsRefusedAndSuicideEndsTheFirst) {
    platform::ChildProcess& first = serve("first");
    platform::ChildProcess& second = serve("second");
    EXPECT_TRUE(
        logShows("[Catastrophic failure] Start Windows API IPC message receiver: Fail", &second));
    EXPECT_EQ(countOf(logText(), "Start Windows API IPC message receiver: Success"), 1u);
    // Nor does it look at the channel's instruction mutexes: the first would read its looks as
    // instructions (Suicide among them).
    EXPECT_TRUE(logShows("IPC Message Lock Mode: not started: this program has no receiver window "
                         "on the channel",
                         &second));
    // Being refused the channel does not end the program: it still runs until its quit mark and
    // returns 3.
    EXPECT_EQ(quit("second", second), 3);

    EXPECT_EQ(run({"send-window", "0", "QuillarWorker", channel_, instructionSuicide}), 0);
    EXPECT_TRUE(waitFor([&] { return first.exitCodeIfEnded().has_value(); }, nullptr));
    // Exit 0 instead of 3 shows that the instruction ended the process, not the loop that waits
    // for the quit mark.
    EXPECT_EQ(first.wait(), 0);
    EXPECT_THAT(logText(), HasSubstr("Execute exit"));
}

} // namespace
