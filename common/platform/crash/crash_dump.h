// What a crash dump needs from the system, in a form that may run inside a signal handler:
// every function here allocates nothing, takes no lock and only makes system calls.
//
// On Windows the same functions take kernel handles, and the dump is a minidump: the crash
// filter runs them on a thread of its own (crash_handler.h), and the dump library allocates, so
// the rule there is no more than care.
#pragma once

#include <cstdint>

#include "platform/crash/crash_handler.h"

namespace quillar::platform::crash {

// An open file or folder: a descriptor on Linux, a kernel handle's value on Windows; -1 is none.
#ifdef _WIN32
using FileHandle = std::intptr_t;
#else
using FileHandle = int;
#endif

// Opens a folder for the dump: -1 when it is missing, not a folder (a symbolic link is not
// followed), not owned by the effective user, or open to group or others. On Windows: -1 as
// well when a reparse point, when another account owns it, or when its access list lets anyone
// in but the user, SYSTEM and the Administrators.
FileHandle openPrivateFolder(const char* path) noexcept;

// Calls visit(name, context) for each regular file directly in the folder; false when the
// folder could not be read.
using NameVisitor = void (*)(const char* name, void* context);
bool forEachRegularFile(FileHandle folder, NameVisitor visit, void* context) noexcept;

// Removes one file of the folder; false when it is still there.
bool removeFile(FileHandle folder, const char* name) noexcept;

// A new file of that name in the folder, mode 0600 (on Windows an access list for the user
// alone), replacing a file of the same name; -1 on failure.
FileHandle createFile(FileHandle folder, const char* name) noexcept;

void closeFile(FileHandle file) noexcept;

// Whole seconds since 1970-01-01 UTC.
std::int64_t secondsSinceEpoch() noexcept;

void pauseMilliseconds(unsigned milliseconds) noexcept;

// One line on standard error.
void writeMessage(const char* text) noexcept;

#ifdef _WIN32

// Loads the system's dump library (dbghelp.dll from the system folder, by its full path) once,
// ahead of any crash, so that a crash loads nothing; false when it cannot be loaded.
// writeMinidump loads it itself when this was not called.
bool loadMinidumpWriter() noexcept;

// Writes a minidump of the calling process into file (it starts with "MDMP"), which a Windows
// debugger opens beside the program: every thread's registers and stack, the loaded modules,
// and the crash's exception record and registers for the crashing thread (context.thread). No
// other memory of the process (the heap stays out). Without exception pointers in the context,
// the dump names no exception.
bool writeMinidump(FileHandle file, const CrashContext& context) noexcept;

#else

struct CoreOptions {
    // Libraries loaded from below this folder (the per-session copies of adapters, which the
    // next start deletes) are kept beside the dump as "<dumpName>.<n>.<file name>", and the dump
    // names those files for them. Null: none are kept.
    const char* keepLibrariesUnder = nullptr;
    FileHandle folder = -1;           // the dump's folder
    const char* folderPath = nullptr; // its path
    const char* dumpName = nullptr;   // the dump's file name in it
};

// Writes an ELF core file of the calling process into file, which a debugger opens beside the
// program: the crashing thread's registers, signal and stack, the process's list of loaded
// libraries and the headers of their files; no other memory of the process (the heap stays
// out). With no thread state in the context, the calling thread's current state is written.
bool writeCoreFile(FileHandle file, const CrashContext& context,
                   const CoreOptions& options) noexcept;

#endif

} // namespace quillar::platform::crash
