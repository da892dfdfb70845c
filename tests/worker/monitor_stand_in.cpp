// Stands in for the tray monitor in the worker's tests. Its file is named like the monitor's; it
// holds the monitor's single-instance lock and serves a message window of the monitor's class,
// and appends "<pid> <what>" lines to the file named by QUILLAR_STANDIN_RECORD: "started", and
// every instruction it receives with its sender. A Suicide ends it with exit code 0. Started with
// "--deaf" it serves no window, so that only a kill ends it.
#include <cstdlib>
#include <string>
#include <thread>

#include "ipc/channel.h"
#include "ipc/message.h"
#include "platform/files/files.h"
#include "platform/ipc/message_window.h"
#include "platform/process/process.h"
#include "program/program_names.h"
#include "toolbox/mutex.h"

namespace {

void record(const std::string& what) {
    if (const char* file = std::getenv("QUILLAR_STANDIN_RECORD"))
        quillar::platform::appendToFile(file, std::to_string(quillar::platform::processId()) + " " +
                                                  what + "\n");
}

void onMessage(const quillar::platform::WindowMessage& message) {
    if (message.message != quillar::platform::wmCopyData)
        return;
    const quillar::MessagePtr received =
        quillar::parseMessage(quillar::copyDataText(message.data).c_str());
    if (!quillar::verifyMessage(received.get())) {
        record("unverified");
        return;
    }
    const std::string instruction = received->instruction.value_or("");
    record(instruction + " from " + received->from.value_or(""));
    if (instruction == quillar::instructionSuicide)
        quillar::platform::endProcess(0);
}

} // namespace

int main(int argc, char** argv) {
    const bool deaf = argc > 1 && std::string(argv[1]) == "--deaf";
    const quillar::MutexHandle single = quillar::lockNamedMutex(quillar::monitorChannel, 0);
    if (!single) {
        record("found another monitor");
        return 1;
    }
    record(deaf ? "started deaf" : "started");
    if (deaf)
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    const auto window = quillar::platform::createMessageWindow(quillar::monitorChannel, onMessage);
    if (!window) {
        record("no window");
        return 2;
    }
    while (window->pump(1000)) {
    }
    return 3;
}
