// The other process of the process-level tests. Each mode does one thing a program does and
// marks its progress with files the test waits for.
//   hold-mutex <name> <ready> <quit>   takes the named mutex, holds it until <quit> exists
//   try-mutex <name>                   exit 0 when the mutex is free now, 1 when it is held
//   watch <ready> <quit>               sets up its log and runs the debug-mode watcher
//   write-lines <count> <tag> <ready> <go>   sets up its log and writes <count> lines
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/stop_signal.h"
#include "log/log.h"
#include "platform/ipc/named_mutex.h"
#include "program/log_setup.h"

namespace {

void markReady(const char* file) {
    std::ofstream(file) << "ready\n";
}

void waitForFile(const char* file) {
    while (!std::filesystem::exists(file))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

int holdMutex(const char* name, const char* ready, const char* quit) {
    auto held = quillar::platform::takeNamedMutex(name, 0);
    if (!held)
        return 2;
    markReady(ready);
    waitForFile(quit);
    return 0;
}

int tryMutex(const char* name) {
    return quillar::platform::takeNamedMutex(name, 0) ? 0 : 1;
}

int watch(const char* ready, const char* quit) {
    const bool first = quillar::setLog("QuillarProbe");
    if (!quillar::openDebugEvent(false))
        return 3;
    quillar::StopSignal stop;
    std::thread watcher([&] { quillar::debugModeWatcher(stop, "QuillarProbe", first); });
    markReady(ready);
    waitForFile(quit);
    stop.set();
    watcher.join();
    return 0;
}

int writeLines(int count, const std::string& tag, const char* ready, const char* go) {
    if (!quillar::setLog(("QuillarProbe-" + tag).c_str()))
        return 4;
    markReady(ready);
    waitForFile(go);
    for (int i = 0; i < count; ++i)
        quillar::logNormal("Line: ", (tag + " " + std::to_string(i)).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hold-mutex" && argc == 5)
        return holdMutex(argv[2], argv[3], argv[4]);
    if (mode == "try-mutex" && argc == 3)
        return tryMutex(argv[2]);
    if (mode == "watch" && argc == 4)
        return watch(argv[2], argv[3]);
    if (mode == "write-lines" && argc == 6)
        return writeLines(std::stoi(argv[2]), argv[3], argv[4], argv[5]);
    std::fprintf(stderr, "usage: %s hold-mutex|try-mutex|watch|write-lines ...\n", argv[0]);
    return 64;
}
