// What a crash dump needs from the system, in a form that may run inside a signal handler:
// every function here allocates nothing, takes no lock and only makes system calls.
#pragma once

#include <cstdint>

#include "platform/crash/crash_handler.h"

namespace quillar::platform::crash {

// Opens a folder for the dump: -1 when it is missing, not a folder (a symbolic link is not
// followed), not owned by the effective user, or open to group or others.
int openPrivateFolder(const char* path) noexcept;

// Calls visit(name, context) for each regular file directly in the folder; false when the
// folder could not be read.
using NameVisitor = void (*)(const char* name, void* context);
bool forEachRegularFile(int folder, NameVisitor visit, void* context) noexcept;

// Removes one file of the folder; false when it is still there.
bool removeFile(int folder, const char* name) noexcept;

// A new file of that name in the folder, mode 0600, replacing a file of the same name; -1 on
// failure.
int createFile(int folder, const char* name) noexcept;

void closeFile(int file) noexcept;

// Whole seconds since 1970-01-01 UTC.
std::int64_t secondsSinceEpoch() noexcept;

void pauseMilliseconds(unsigned milliseconds) noexcept;

// One line on standard error.
void writeMessage(const char* text) noexcept;

struct CoreOptions {
    // Libraries loaded from below this folder (the per-session copies of adapters, which the
    // next start deletes) are kept beside the dump as "<dumpName>.<n>.<file name>", and the dump
    // names those files for them. Null: none are kept.
    const char* keepLibrariesUnder = nullptr;
    int folder = -1;                  // the dump's folder
    const char* folderPath = nullptr; // its path
    const char* dumpName = nullptr;   // the dump's file name in it
};

// Writes an ELF core file of the calling process into file, which a debugger opens beside the
// program: the crashing thread's registers, signal and stack, the process's list of loaded
// libraries and the headers of their files; no other memory of the process (the heap stays
// out). With no thread state in the context, the calling thread's current state is written.
bool writeCoreFile(int file, const CrashContext& context, const CoreOptions& options) noexcept;

} // namespace quillar::platform::crash
