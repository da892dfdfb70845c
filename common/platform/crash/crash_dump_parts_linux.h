// What the parts of the crash dump writer share: the process's mappings
// (crash_dump_mappings_linux.cpp), what goes into the file (crash_dump_segments_linux.cpp), the
// other threads (crash_dump_threads_linux.cpp), the notes (crash_dump_notes_linux.cpp) and the
// writer's own helpers (crash_dump_linux.cpp). Private to those files.
//
// Everything here runs in a signal handler: the tables are static (one crash per process), and
// the parts allocate nothing, take no lock and call only system calls and the string functions
// POSIX lists as async-signal-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <sys/syscall.h>
#include <sys/types.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/crash/crash_dump.h"

namespace quillar::platform::crash::detail {

constexpr std::size_t pageSize = 4096;

int threadId() noexcept;

// One entry of a folder as the getdents64 system call gives it.
struct DirectoryEntry {
    ino64_t inode;
    off64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

extern char directoryBuffer[32 * 1024];

// Calls visit(entry) for each entry of the open folder, from its first; false when the folder
// could not be read.
template <typename Visit> bool forEachEntry(int folder, Visit&& visit) noexcept {
    if (::lseek(folder, 0, SEEK_SET) != 0)
        return false;
    for (;;) {
        const long got = ::syscall(SYS_getdents64, folder, directoryBuffer, sizeof directoryBuffer);
        if (got <= 0)
            return got == 0;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const DirectoryEntry*>(directoryBuffer + at);
            at += entry->length;
            visit(*entry);
        }
    }
}

bool writeAll(int file, const void* data, std::size_t size) noexcept;

// Up to capacity bytes of the file from its start; how many were read.
std::size_t readWholeFile(const char* path, char* to, std::size_t capacity) noexcept;

// ---- The process's mappings, from /proc/self/maps (crash_dump_mappings_linux.cpp) ----

struct Mapping {
    std::uintptr_t start;
    std::uintptr_t end;
    std::uint64_t offset;
    std::uint32_t nameAt; // in mappingNames; 0 is the empty name
    bool readable;
    bool writable;
    bool executable;
};

extern Mapping mappings[];
extern std::size_t mappingCount;

// Reads the mappings afresh; false when none could be read.
bool readMappings() noexcept;
const char* nameOf(const Mapping& mapping) noexcept;
// The mapping that holds the address; null when none does.
const Mapping* mappingAt(std::uintptr_t address) noexcept;
// Whether [address, address + size) lies in readable mappings.
bool readable(std::uintptr_t address, std::size_t size) noexcept;
// Copies memory of this process through a system call, never by touching it.
bool readMemory(void* to, std::uintptr_t from, std::size_t size) noexcept;
// Copies the text at address (at most capacity - 1 characters) into to; its length, or -1 when
// it cannot be read or has no end within that.
long readText(std::uintptr_t address, char* to, std::size_t capacity) noexcept;

// ---- What goes into the file (crash_dump_segments_linux.cpp) ----

struct Segment {
    std::uintptr_t address;
    std::size_t size;
    const void* source; // null: the process's own memory at address
    std::uint32_t flags;
};

extern Segment segments[];
extern std::size_t segmentCount;

// The libraries kept beside the dump: the notes name the kept files for the mapped ones.
struct KeptLibrary {
    std::uintptr_t originalName; // address of the name in the process
    std::size_t originalAt;      // offset of a copy of that name in originalNames
    std::size_t keptAt;          // offset of the new name in keptNames
};
extern char keptNames[];
extern std::size_t keptNamesUsed;
extern char originalNames[];
extern std::size_t originalNamesUsed;
extern KeptLibrary kept[];
extern std::size_t keptCount;

void readArgumentsStart() noexcept;
// The first page of each mapped ELF file, and the vDSO.
void addFileHeaders() noexcept;
// One thread's stack, from its stack pointer (less the red zone) to the top of its mapping.
void addStack(std::uintptr_t stackPointer) noexcept;
// The loader's list of libraries, keeping those the options name.
void addLibraryList(const CoreOptions& options) noexcept;
// Segments in address order; pieces of process memory that touch or overlap become one.
void orderSegments() noexcept;

// ---- The other threads (crash_dump_threads_linux.cpp) ----

// Every member has its initializer, so that the table is zeros the program never writes before a
// crash: untouched, its pages take no memory.
struct ThreadSlot {
    std::atomic<int> thread{0};
    std::atomic<bool> ready{false};
    ucontext_t state{};
    unsigned char floating[512]{};
    bool hasFloating = false;
    unsigned long fsBase = 0;
};

extern ThreadSlot threads[];
extern std::size_t threadCount;

unsigned long ownFsBase() noexcept;
void copyFloating(const ucontext_t& state, unsigned char* to, bool& copied) noexcept;
// Stops every other thread of the process in the capture handler.
void captureThreads() noexcept;
// Lets the captured threads go on.
void releaseThreads() noexcept;

// ---- Notes (crash_dump_notes_linux.cpp) ----

extern char notes[];
extern std::size_t notesUsed;

std::uintptr_t stackPointerOf(const ucontext_t& state) noexcept;
// One thread's registers: the crashing one carries the signal; the others none.
void addThreadNotes(int thread, const CrashContext* crash, const ucontext_t& state,
                    const unsigned char* floating, unsigned long fsBase) noexcept;
// The process, the auxiliary vector and the mapped files.
void addProcessNotes() noexcept;

} // namespace quillar::platform::crash::detail
