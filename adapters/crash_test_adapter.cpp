// A test adapter that crashes the process it runs in, one way per function: "NullPointer"
// (SIGSEGV), "Abort" (SIGABRT), "DivideByZero" (SIGFPE), "IllegalInstruction" (SIGILL),
// "BusError" (SIGBUS: a mapped file read past its end; Linux only) and "StackOverflow" (SIGSEGV
// on the stack's guard page). Each crash happens in a function of its own name, so a debugger's
// backtrace shows where it came from. On Windows they are the matching exceptions.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <quillar/adapter.h>

#include "adapter_map.h"

namespace quillar::test_adapter {

// Volatile data keeps the compiler from seeing through the crashes.
int* volatile nowhere = nullptr;
volatile int divisor = 0;
volatile int depth = 0;

// The undefined-behaviour checker of test builds would end the process its own way first.
[[gnu::noinline, gnu::no_sanitize("undefined")]] int crashOnNullPointer() {
    return *nowhere;
}

[[gnu::noinline]] void crashOnAbort() {
    std::abort();
}

[[gnu::noinline, gnu::no_sanitize("undefined")]] int crashOnDivideByZero() {
    return 1000 / divisor;
}

[[gnu::noinline]] void crashOnIllegalInstruction() {
    __builtin_trap();
}

[[gnu::noinline]] int crashOnBusError() {
#ifdef _WIN32
    // A read past the end of a mapped file is no fault of its own on Windows.
    return -1;
#else
    std::FILE* file = std::tmpfile();
    if (file == nullptr)
        return -1;
    // A page of an empty file: reading it is a bus error.
    auto* page = static_cast<volatile int*>(
        ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, ::fileno(file), 0));
    if (page == MAP_FAILED)
        return -1;
    return page[0];
#endif
}

[[gnu::noinline]] int crashOnStackOverflow(int level) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(level);
    depth = level;
    // The depth is volatile, so the recursion has a way out the compiler cannot rule out.
    if (depth < 0)
        return 0;
    return crashOnStackOverflow(level + 1) + frame[0];
}

const char* crash(const char* functionName) {
    using quillar::adapters::sameName;
    if (sameName(functionName, "NullPointer"))
        crashOnNullPointer();
    else if (sameName(functionName, "Abort"))
        crashOnAbort();
    else if (sameName(functionName, "DivideByZero"))
        crashOnDivideByZero();
    else if (sameName(functionName, "IllegalInstruction"))
        crashOnIllegalInstruction();
    else if (sameName(functionName, "BusError"))
        crashOnBusError();
    else if (sameName(functionName, "StackOverflow"))
        crashOnStackOverflow(0);
    return "still running";
}

} // namespace quillar::test_adapter

extern "C" QUILLAR_ADAPTER_EXPORT const char* callJsonMapMethod(JsonMap* /*request*/,
                                                                const char* functionName) {
    using quillar::adapters::sameName;
    if (sameName(functionName, QUILLAR_FUNCTION_UNLOCK))
        return "0";
    if (sameName(functionName, QUILLAR_FUNCTION_GET_VERSION))
        return "1.0.0.0";
    return quillar::test_adapter::crash(functionName);
}
