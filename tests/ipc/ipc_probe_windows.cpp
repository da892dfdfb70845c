// The Windows programs of the channel tests: each mode plays one side of the channel, and
// writes its log where the ini file given says.
//   serve <ini> <channel> <ready> <quit>      opens the channel with hooks that write
//                                             "Probe hook: <kind>" lines, marks <ready>, and
//                                             runs until <quit> exists (exit 3) or an
//                                             instruction ends it
//   send <ini> <from> <to> <instruction>      both paths; exit 0 when the lock path held
//   send-window <ini> <age> <from> <to> <instruction>
//                                             window path only, the record made <age> s ago
//   send-altered <ini> <to> <instruction>     a record signed for Stop whose instruction is
//                                             then replaced; exit 0 when delivered
//   send-large <ini> <to>                     a signed record padded past the largest block;
//                                             exit 0 when delivered
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ipc/channel.h"
#include "ipc/message.h"
#include "log/log.h"
#include "platform/files/files.h"
#include "platform/ipc/message_window.h"
#include "platform/process/process.h"
#include "platform/system/clock.h"

namespace {

using namespace quillar;

std::chrono::seconds clockAge{0};

std::chrono::system_clock::time_point agedClock() {
    return std::chrono::system_clock::now() - clockAge;
}

void hookLine(const char* kind) {
    logNormal("Probe hook: ", kind);
}

int serve(const std::string& channel, const std::filesystem::path& ready,
          const std::filesystem::path& quit) {
    startFunction = [] { hookLine("start"); };
    stopFunction = [] { hookLine("stop"); };
    restartFunction = [] { hookLine("restart"); };
    startIPC(channel.c_str());
    std::ofstream(ready) << "ready\n";
    while (!std::filesystem::exists(quit) &&
           !programStop().waitFor(std::chrono::milliseconds(10))) {
    }
    programStop().set();
    stopIPC();
    return 3;
}

// The JSON text of a fresh record (made clockAge ago), or nothing.
std::optional<std::string> recordText(const char* from, const char* to, const char* instruction) {
    platform::setClockForTesting(&agedClock);
    const MessagePtr record = createMessage(from, to, instruction);
    platform::setClockForTesting(nullptr);
    return record ? messageToJson(record.get()) : std::nullopt;
}

int sendBlock(const std::string& to, const std::string& text) {
    platform::WindowMessage message;
    message.message = platform::wmCopyData;
    message.data = text + '\0';
    return platform::sendWindowMessage(to, message) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = quillar::platform::programArguments(argc, argv);
    const std::string mode = args.size() > 1 ? args[1] : "";
    if (args.size() < 3)
        return 64;
    initLog(args[2].c_str());
    logEnabled = true;

    if (mode == "serve" && args.size() == 6)
        return serve(args[3], quillar::platform::pathFromUtf8(args[4]),
                     quillar::platform::pathFromUtf8(args[5]));
    if (mode == "send" && args.size() == 6)
        return sendIPCMsgWin(args[3].c_str(), args[4].c_str(), args[5].c_str()) ? 0 : 1;
    if (mode == "send-window" && args.size() == 7) {
        clockAge = std::chrono::seconds(std::atoi(args[3].c_str()));
        const auto text = recordText(args[4].c_str(), args[5].c_str(), args[6].c_str());
        return text ? sendBlock(args[5], *text) : 2;
    }
    if (mode == "send-altered" && args.size() == 5) {
        auto text = recordText("QuillarWorker", args[3].c_str(), instructionStop);
        const std::string signedFor = instructionStop;
        const auto at = text ? text->find(signedFor) : std::string::npos;
        if (at == std::string::npos)
            return 2;
        text->replace(at, signedFor.size(), args[4]);
        return sendBlock(args[3], *text);
    }
    if (mode == "send-large" && args.size() == 4) {
        auto text = recordText("QuillarWorker", args[3].c_str(), instructionStop);
        if (!text)
            return 2;
        return sendBlock(args[3], *text + std::string(platform::maxMessageData, ' '));
    }
    return 64;
}
