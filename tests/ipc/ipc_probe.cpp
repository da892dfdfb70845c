// The programs of the channel tests. Each mode plays one side of the channel.
//   serve <channel> <tag> <ready> <quit> [final] [flag]
//        opens the channel with hooks that write "Probe hook: <kind>" lines (final: also a final
//        hook; flag: a pause flag whose changes are written as "Probe pause: on|off"), marks
//        <ready>, and runs until <quit> exists (exit 3) or an instruction ends it.
//   send <from> <to> <instruction>           both paths; exit 0 when the lock path held
//   send-window <age> <from> <to> <instruction>   window path only, the record made <age> s ago
//   send-lock <to> <instruction>             lock path only: holds the mutex for 100 ms
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ipc/channel.h"
#include "ipc/message.h"
#include "log/log.h"
#include "platform/system/clock.h"
#include "program/log_setup.h"
#include "toolbox/mutex.h"

namespace {

using namespace quillar;

std::atomic<bool> pauseFlag{false};
std::chrono::seconds clockAge{0};

std::chrono::system_clock::time_point agedClock() {
    return std::chrono::system_clock::now() - clockAge;
}

void hookLine(const char* kind) {
    logNormal("Probe hook: ", kind);
}

int serve(const std::string& channel, const std::string& tag, const char* ready, const char* quit,
          bool withFinal, bool withFlag) {
    setLog(("QuillarProbe-" + tag).c_str());
    startFunction = [] { hookLine("start"); };
    stopFunction = [] { hookLine("stop"); };
    restartFunction = [] { hookLine("restart"); };
    if (withFinal) {
        finalFunction = [] {
            hookLine("final");
            programStop().set();
        };
    }
    if (withFlag)
        sessionDisconnectedFlag = &pauseFlag;
    startIPC(channel.c_str());
    std::ofstream(ready) << "ready\n";
    bool paused = false;
    while (!std::filesystem::exists(quit) &&
           !programStop().waitFor(std::chrono::milliseconds(10))) {
        if (pauseFlag.load() != paused) {
            paused = !paused;
            logNormal("Probe pause: ", paused ? "on" : "off");
        }
    }
    programStop().set();
    stopIPC();
    return 3;
}

int sendWindow(int age, const char* from, const char* to, const char* instruction) {
    clockAge = std::chrono::seconds(age);
    platform::setClockForTesting(&agedClock);
    const MessagePtr record = createMessage(from, to, instruction);
    const std::optional<std::string> json = record ? messageToJson(record.get()) : std::nullopt;
    if (!json)
        return 2;
    platform::WindowMessage message;
    message.message = platform::wmCopyData;
    message.data = *json + '\0';
    return platform::sendWindowMessage(to, message) ? 0 : 1;
}

int sendLock(const std::string& to, const std::string& instruction) {
    MutexHandle held = lockNamedMutex((to + instruction).c_str(), 100);
    if (!held)
        return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    releaseNamedMutex(std::move(held));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc >= 6) {
        bool withFinal = false;
        bool withFlag = false;
        for (int i = 6; i < argc; ++i) {
            withFinal = withFinal || std::string(argv[i]) == "final";
            withFlag = withFlag || std::string(argv[i]) == "flag";
        }
        return serve(argv[2], argv[3], argv[4], argv[5], withFinal, withFlag);
    }
    if (mode == "send" && argc == 5) {
        setLog("QuillarProbe-send");
        return sendIPCMsgWin(argv[2], argv[3], argv[4]) ? 0 : 1;
    }
    if (mode == "send-window" && argc == 6) {
        setLog("QuillarProbe-send");
        return sendWindow(std::atoi(argv[2]), argv[3], argv[4], argv[5]);
    }
    if (mode == "send-lock" && argc == 4)
        return sendLock(argv[2], argv[3]);
    std::fprintf(stderr, "usage: %s serve|send|send-window|send-lock ...\n", argv[0]);
    return 64;
}
