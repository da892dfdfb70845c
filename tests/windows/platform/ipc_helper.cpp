// The other process of the Windows message-window and debug-event tests: what it does is named
// by its first argument.
//   window <class> <ready file> <block file>
//                            makes the message window of that class, writes the ready file and
//                            pumps it; each copy-data block is written to the block file a
//                            moment after it arrived (so a sender that returns early finds no
//                            file); a command with wParam 1 ends it with 0, 30 s without one
//                            with 3; 2 when the window cannot be made
//   send <class> <text>      sends the text with its zero byte as a copy-data block; 0 when sent
//   pulse <name> <count>     pulses the existing event that often; 2 when there is none
//   wait <name> <count> <ms> <ready file>
//                            opens the existing event, writes the ready file, and ends with 0
//                            when count pulses arrive, each within ms, and no more; else 1
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/ipc/debug_event.h"
#include "platform/ipc/message_window.h"
#include "platform/process/process.h"

namespace {

using namespace quillar::platform;

void markReady(const std::filesystem::path& file) {
    std::ofstream(file) << "ready\n";
}

int serveWindow(const std::string& className, const std::filesystem::path& ready,
                const std::filesystem::path& blocks) {
    bool quit = false;
    auto window = createMessageWindow(className, [&](const WindowMessage& message) {
        if (message.message == wmCopyData) {
            ::Sleep(200);
            std::ofstream(blocks, std::ios::binary) << message.data;
        } else if (message.message == wmCommand && message.wParam == 1) {
            quit = true;
        }
    });
    if (!window)
        return 2;
    markReady(ready);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!quit && std::chrono::steady_clock::now() < deadline)
        if (!window->pump(50))
            return 4;
    return quit ? 0 : 3;
}

int waitForPulses(const std::string& name, int count, int ms, const std::filesystem::path& ready) {
    int error = 0;
    auto event = openNamedEvent(name, false, error);
    if (!event)
        return 2;
    markReady(ready);
    for (int i = 0; i < count; ++i)
        if (!event->wait(ms))
            return 1;
    return event->wait(0) ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = quillar::platform::programArguments(argc, argv);
    const std::string mode = args.size() > 1 ? args[1] : "";
    const auto number = [&](std::size_t at) {
        return args.size() > at ? std::atoi(args[at].c_str()) : 0;
    };

    if (mode == "window" && args.size() == 5)
        return serveWindow(args[2], quillar::platform::pathFromUtf8(args[3]),
                           quillar::platform::pathFromUtf8(args[4]));
    if (mode == "send" && args.size() == 4) {
        WindowMessage message{wmCopyData, 0, 0, args[3] + '\0'};
        return sendWindowMessage(args[2], message) ? 0 : 1;
    }
    if (mode == "pulse" && args.size() == 4) {
        int error = 0;
        auto event = openNamedEvent(args[2], false, error);
        if (!event)
            return 2;
        for (int i = 0; i < number(3); ++i)
            if (!event->pulse())
                return 1;
        return 0;
    }
    if (mode == "wait" && args.size() == 6)
        return waitForPulses(args[2], number(3), number(4),
                             quillar::platform::pathFromUtf8(args[5]));
    return 100;
}
