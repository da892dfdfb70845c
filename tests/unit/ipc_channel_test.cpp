// The receiver's window procedure: copy-data blocks and the session-event table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "ipc/channel.h"
#include "ipc/message.h"
#include "log_capture.h"

namespace quillar {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Hands hand-built window messages straight to ipcWindowProc and checks the hooks, flags and log
// lines that result, without a window or a second process. A copy-data message carries a JSON
// record that is verified before its instruction runs a hook; a session message carries a code
// that sets or clears the pause flag. The hooks and flags are globals of the channel, so the
// fixture installs them before a test and clears them after it. These counters stand at file scope
// so that hooks without captures can reach them.
std::atomic<int> stopCalls{0};
std::atomic<int> finalCalls{0};

class ipcWindowProcedure : public ::testing::Test {
  protected:
    // Sets only the stop and final hooks. The start and restart hooks are left alone, which the
    // test of missing hooks relies on.
    void SetUp() override {
        stopCalls = 0;
        finalCalls = 0;
        stopFunction = [] { ++stopCalls; };
        finalFunction = [] { ++finalCalls; };
    }
    // The globals outlive a test. A pause flag left set would point at a local variable that is
    // gone, and a raised exit flag would leak into the next test.
    void TearDown() override {
        stopFunction = nullptr;
        finalFunction = nullptr;
        sessionDisconnectedFlag = nullptr;
        ipcExitFlag = false;
    }
    // Goes through the real createMessage, so the record carries the current time and a matching
    // hash. It has to be delivered within the two seconds a receiver allows.
    static std::string record(const char* instruction) {
        MessagePtr made = createMessage("QuillarWorker", "KORVENTAQuillar.exe", instruction);
        return messageToJson(made.get()).value();
    }
    // Sends the block exactly as given. A caller that wants the closing zero byte adds it, which
    // lets the tests also send blocks without one.
    static void deliver(std::string block) {
        platform::WindowMessage message;
        message.message = platform::wmCopyData;
        message.data = std::move(block);
        ipcWindowProc(message);
    }
    static void session(std::uint64_t code) {
        platform::WindowMessage message;
        message.message = platform::wmSessionChange;
        message.wParam = code;
        ipcWindowProc(message);
    }
};

TEST_F(ipcWindowProcedure, theBlockIsTextUpToItsFirstZeroAndNeverPastItsEnd) {
    // The explicit length of 7 keeps the embedded zero in the view; built from the bare literal,
    // it would end at "abc".
    EXPECT_EQ(copyDataText(std::string_view("abc\0def", 7)), "abc");
    EXPECT_EQ(copyDataText("abc"), "abc");
    EXPECT_EQ(copyDataText(std::string_view("\0", 1)), "");
    EXPECT_EQ(copyDataText(""), "");

    const std::string json = record("QuillarInstruction_Stop");
    deliver(json + '\0');
    deliver(json);                               // no zero byte: still bounded by the block
    // The length 7 counts the zero byte and the six characters after it. Without it the string
    // would stop at the zero and add nothing to the block.
    deliver(json + std::string("\0junk\"}", 7)); // bytes after the zero are not read
    // One record delivered three times runs the hook three times: a repeat inside the time limit
    // is accepted.
    EXPECT_EQ(stopCalls, 3);
}

// The window drops every sender of another user unread (the platform tests show that); the
// channel's log names the user.
TEST(ipcReceiverWindow, aDroppedSenderOfAnotherUserIsLogged) {
    testing::LogCapture log;
    logRefusedSender(65534u);
    // A sender whose user could not be determined is logged as "unknown" in place of a number.
    logRefusedSender(std::nullopt);
    EXPECT_THAT(log.text(),
                HasSubstr("[Warning] Message window: message from user 65534 dropped\n"));
    EXPECT_THAT(log.text(),
                HasSubstr("[Warning] Message window: message from user unknown dropped\n"));
}

TEST_F(ipcWindowProcedure, badBlocksAreDroppedWithTheWarning) {
    const std::string json = record("QuillarInstruction_Stop");
    std::string changed = json;
    // Both texts are five characters long, so the JSON stays intact and only the hash no longer
    // fits the instruction.
    changed.replace(changed.find("_Stop"), 5, "_Suic");
    for (const std::string& block :
         {std::string(64 * 1024, 'x'), json.substr(0, json.size() / 2), changed, std::string()}) {
        // Captured anew for each block, so that the warning has to come from this delivery and not
        // from an earlier one.
        testing::LogCapture log;
        deliver(block);
        EXPECT_THAT(log.text(), HasSubstr("[Warning] Verify QuillarMessage fail\n"));
    }
    EXPECT_EQ(stopCalls, 0);
    EXPECT_EQ(finalCalls, 0);
    EXPECT_FALSE(ipcExitFlag);
}

TEST_F(ipcWindowProcedure, suicideSetsTheExitFlagAndRunsTheFinalHook) {
    testing::LogCapture log;
    deliver(record("QuillarInstruction_Suicide") + '\0');
    EXPECT_TRUE(ipcExitFlag);
    // The instruction has two effects, the raised flag and one run of the final hook; checking one
    // alone would not show the other.
    EXPECT_EQ(finalCalls, 1);
    EXPECT_THAT(log.text(), HasSubstr("[Normal] Execute final function\n"));
}

TEST_F(ipcWindowProcedure, hooksThatAreNotSetAreReported) {
    testing::LogCapture log;
    deliver(record("QuillarInstruction_Start") + '\0');
    deliver(record("QuillarInstruction_Restart") + '\0');
    const std::string text = log.text();
    // The receipt is logged even when no hook is there to run, so the log shows that the
    // instruction arrived.
    EXPECT_THAT(text, HasSubstr("[Normal] Receive message: QuillarInstruction_Start\n"));
    EXPECT_THAT(text, HasSubstr("[Normal] No start function\n"));
    EXPECT_THAT(text, HasSubstr("[Normal] No restart function\n"));
}

TEST_F(ipcWindowProcedure, sessionEventsSetAndClearThePauseFlag) {
    struct Case {
        std::uint64_t code;
        const char* line;
        bool paused;
    };
    // The rows alternate between pausing and resuming, so each one has to flip the flag left by
    // the row before. A code that did nothing would therefore fail.
    const Case cases[] = {
        {7, "Receive windows lock signal", true},      {8, "Receive windows unlock signal", false},
        {2, "Receive disconnect signal", true},        {1, "Receive connect signal", false},
        {4, "Receive remote disconnect signal", true}, {3, "Receive remote connect signal", false},
    };
    std::atomic<bool> paused{false};
    sessionDisconnectedFlag = &paused;
    for (const Case& c : cases) {
        testing::LogCapture log;
        session(c.code);
        EXPECT_EQ(paused, c.paused) << c.code;
        EXPECT_THAT(log.text(), HasSubstr(std::string("[Normal] ") + c.line + "\n"));
    }
    testing::LogCapture log;
    // Codes outside the table are only logged, with their number.
    session(5);
    session(9);
    EXPECT_THAT(log.text(), HasSubstr("[Normal] Receive unknow system signal: 5\n"));
    EXPECT_THAT(log.text(), HasSubstr("[Normal] Receive unknow system signal: 9\n"));
    // While a pause flag is registered, even the lock, disconnect and remote disconnect codes
    // leave the final hook alone.
    EXPECT_EQ(finalCalls, 0);
}

// Relies on the pause flag pointer being null, as TearDown leaves it. Lock then runs the final
// hook, while unlock only logs, so the count stays at 1.
TEST_F(ipcWindowProcedure, withoutAPauseFlagALockEndsTheProgramThroughItsFinalHook) {
    testing::LogCapture log;
    session(7);
    EXPECT_EQ(finalCalls, 1);
    session(8);
    EXPECT_EQ(finalCalls, 1);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("[Warning] DISCONNECT_HANDLER: not set\n"));
    EXPECT_THAT(text, HasSubstr("[Warning] CONNECT_HANDLER: not set\n"));
}

} // namespace
} // namespace quillar
