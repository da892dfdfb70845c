// A program that crashes on purpose, with the crash handler and the dump writer of the programs
// installed: "crash_helper <dump folder> <how>". Before the crash it adds, after the dump
// writer, a callback that writes "A" to standard output, so the newest callback runs first:
//   null               writes through a null pointer
//   overflow           recurses until its stack is used up
//   abort              calls abort()
//   hanging-callback   a newer callback never returns (time limit 1 s), then a null write
//   crashing-callback  a newer callback writes through a null pointer, after an illegal
//                      instruction
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "program/crash_dump.h"

namespace {

using quillar::Singleton;
using quillar::forensic::CrashDumpCallBack;
using quillar::forensic::ExceptionHandler;
using quillar::forensic::IExceptionCallBack;
using quillar::platform::CrashContext;

int* volatile nowhere = nullptr;
volatile bool deeper = true;

void writeToNowhere() {
    *nowhere = 1;
}

[[gnu::noinline]] int recurse(int depth) {
    volatile char room[4096];
    room[0] = static_cast<char>(depth);
    if (!deeper)
        return room[0];
    return recurse(depth + 1) + room[0];
}

class Mark : public IExceptionCallBack {
  public:
    void operator()(const CrashContext*) noexcept override {
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "A", 1, &written, nullptr);
    }
};

class Hanging : public IExceptionCallBack {
  public:
    void operator()(const CrashContext*) noexcept override {
        for (;;)
            ::Sleep(1000);
    }
};

class Crashing : public IExceptionCallBack {
  public:
    void operator()(const CrashContext*) noexcept override { writeToNowhere(); }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const char* how = argv[2];
    auto& handler = Singleton<ExceptionHandler>::instance();
    if (!handler.installed())
        return 3;
    handler.add(std::make_unique<CrashDumpCallBack>(argv[1], "Crash", 3));
    handler.add(std::make_unique<Mark>());
    if (std::strcmp(how, "null") == 0) {
        writeToNowhere();
    } else if (std::strcmp(how, "overflow") == 0) {
        return recurse(0);
    } else if (std::strcmp(how, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(how, "hanging-callback") == 0) {
        handler.setTimeLimit(1);
        handler.add(std::make_unique<Hanging>());
        writeToNowhere();
    } else if (std::strcmp(how, "crashing-callback") == 0) {
        handler.add(std::make_unique<Crashing>());
        __builtin_trap();
    }
    return 4;
}
