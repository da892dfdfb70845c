// Crash dumps as ELF core files, written from inside the crash handler.
//
// The file holds what a debugger needs for the crashing thread's stack and no more: the
// thread's registers and signal, the memory from its stack pointer to the top of its stack, the
// loader's list of libraries (r_debug, each link_map's public part and name, each library's
// dynamic section), the first page of each mapped ELF file, the vDSO, the auxiliary vector and
// the list of mapped files. Heap and other writable memory stay out, so nothing the process
// keeps there (keys the TLS engine holds, requests) reaches the dump. The debugger reads code
// and unwind tables from the program's and the libraries' own files.
//
// Everything here runs in a signal handler: buffers are static (one crash per process), memory
// of the process is only read where /proc/self/maps shows a readable mapping, and the only
// calls are system calls and the string functions POSIX lists as async-signal-safe.
//
// The parts: the process's mappings (crash_dump_mappings_linux.cpp), what goes into the file
// (crash_dump_segments_linux.cpp), the other threads (crash_dump_threads_linux.cpp) and the notes
// (crash_dump_notes_linux.cpp); this file writes the file and holds the entry points.
#include "platform/crash/crash_dump.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/crash/crash_dump_parts_linux.h"

namespace quillar::platform::crash {

using namespace detail;

namespace detail {

int threadId() noexcept {
    return static_cast<int>(::syscall(SYS_gettid));
}

char directoryBuffer[32 * 1024];

bool writeAll(int file, const void* data, std::size_t size) noexcept {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(file, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Up to capacity bytes of the file from its start; how many were read.
std::size_t readWholeFile(const char* path, char* to, std::size_t capacity) noexcept {
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return 0;
    std::size_t used = 0;
    while (used < capacity) {
        const ssize_t got = ::read(file, to + used, capacity - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    ::close(file);
    return used;
}

} // namespace detail

namespace {

#if defined(__x86_64__)
constexpr std::uint16_t coreMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t coreMachine = EM_AARCH64;
#else
#error "crash dumps: the registers of this processor are not mapped"
#endif

char zeros[pageSize];

bool writeProcessMemory(int file, std::uintptr_t address, std::size_t size) noexcept {
    while (size > 0) {
        const std::size_t chunk =
            std::min<std::size_t>(size, pageSize - (address & (pageSize - 1)));
        // The system call itself, not a wrapper that a memory checker may watch: the stack
        // holds bytes such a checker keeps poisoned.
        const long written = ::syscall(SYS_write, file, address, chunk);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno == EFAULT) {
            if (!writeAll(file, zeros, chunk))
                return false;
        } else if (written <= 0) {
            return false;
        } else {
            address += static_cast<std::size_t>(written);
            size -= static_cast<std::size_t>(written);
            continue;
        }
        address += chunk;
        size -= chunk;
    }
    return true;
}

bool writeFile(int file) noexcept {
    const std::size_t headers = sizeof(ElfW(Ehdr)) + (segmentCount + 1) * sizeof(ElfW(Phdr));
    ElfW(Ehdr) elf{};
    std::memcpy(elf.e_ident, ELFMAG, SELFMAG);
    elf.e_ident[EI_CLASS] = ELFCLASS64;
    elf.e_ident[EI_DATA] = ELFDATA2LSB;
    elf.e_ident[EI_VERSION] = EV_CURRENT;
    elf.e_ident[EI_OSABI] = ELFOSABI_NONE;
    elf.e_type = ET_CORE;
    elf.e_machine = coreMachine;
    elf.e_version = EV_CURRENT;
    elf.e_phoff = sizeof(ElfW(Ehdr));
    elf.e_ehsize = sizeof(ElfW(Ehdr));
    elf.e_phentsize = sizeof(ElfW(Phdr));
    elf.e_phnum = static_cast<std::uint16_t>(segmentCount + 1);
    if (!writeAll(file, &elf, sizeof elf))
        return false;

    ElfW(Phdr) note{};
    note.p_type = PT_NOTE;
    note.p_offset = headers;
    note.p_filesz = notesUsed;
    note.p_align = 4;
    if (!writeAll(file, &note, sizeof note))
        return false;
    std::size_t offset = (headers + notesUsed + pageSize - 1) & ~(pageSize - 1);
    const std::size_t firstData = offset;
    for (std::size_t i = 0; i < segmentCount; ++i) {
        ElfW(Phdr) load{};
        load.p_type = PT_LOAD;
        load.p_flags = segments[i].flags;
        load.p_offset = offset;
        load.p_vaddr = segments[i].address;
        load.p_filesz = segments[i].size;
        load.p_memsz = segments[i].size;
        load.p_align = 1;
        if (!writeAll(file, &load, sizeof load))
            return false;
        offset += (segments[i].size + 7) & ~std::size_t{7};
    }
    if (!writeAll(file, notes, notesUsed))
        return false;
    offset = headers + notesUsed;
    if (firstData > offset && !writeAll(file, zeros, firstData - offset))
        return false;
    for (std::size_t i = 0; i < segmentCount; ++i) {
        const Segment& segment = segments[i];
        const bool written = segment.source != nullptr
                                 ? writeAll(file, segment.source, segment.size)
                                 : writeProcessMemory(file, segment.address, segment.size);
        const std::size_t padding = ((segment.size + 7) & ~std::size_t{7}) - segment.size;
        if (!written || (padding > 0 && !writeAll(file, zeros, padding)))
            return false;
    }
    return true;
}

ucontext_t ownState;

} // namespace

int openPrivateFolder(const char* path) noexcept {
    if (path == nullptr)
        return -1;
    const int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return -1;
    struct stat status {};
    if (::fstat(folder, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & 077) != 0) {
        ::close(folder);
        return -1;
    }
    return folder;
}

bool forEachRegularFile(int folder, NameVisitor visit, void* context) noexcept {
    return forEachEntry(
        folder,
        [&](const DirectoryEntry& entry) {
            bool regular = entry.type == DT_REG;
            if (entry.type == DT_UNKNOWN) {
                struct stat status {};
                regular = ::fstatat(folder, entry.name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISREG(status.st_mode);
            }
            if (regular)
                visit(entry.name, context);
        });
}

bool removeFile(int folder, const char* name) noexcept {
    return ::unlinkat(folder, name, 0) == 0 || errno == ENOENT;
}

int createFile(int folder, const char* name) noexcept {
    // The old file's name goes first, so that a second name it may have keeps its content.
    if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT)
        return -1;
    return ::openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void closeFile(int file) noexcept {
    if (file >= 0)
        ::close(file);
}

std::int64_t secondsSinceEpoch() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

void pauseMilliseconds(unsigned milliseconds) noexcept {
    timespec pause{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000 * 1000};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void writeMessage(const char* text) noexcept {
    writeAll(STDERR_FILENO, text, std::strlen(text));
    writeAll(STDERR_FILENO, "\n", 1);
}

bool writeCoreFile(int file, const CrashContext& context, const CoreOptions& options) noexcept {
    if (file < 0)
        return false;
    const ucontext_t* state = static_cast<const ucontext_t*>(context.threadState);
    if (state == nullptr) {
        ::getcontext(&ownState);
        state = &ownState;
    }
    segmentCount = 0;
    notesUsed = 0;
    keptCount = 0;
    keptNamesUsed = 0;
    originalNamesUsed = 0;
    captureThreads();
    bool written = false;
    if (readMappings()) {
        readArgumentsStart();
        addFileHeaders();
        addStack(stackPointerOf(*state));
        for (std::size_t i = 0; i < threadCount; ++i)
            if (threads[i].thread.load() != 0 && threads[i].ready.load())
                addStack(stackPointerOf(threads[i].state));
        addLibraryList(options);
        orderSegments();

        // The crashing thread first: debuggers take the first thread as the current one.
        unsigned char floating[512];
        bool hasFloating = false;
        copyFloating(*state, floating, hasFloating);
        addThreadNotes(threadId(), &context, *state, hasFloating ? floating : nullptr, ownFsBase());
        for (std::size_t i = 0; i < threadCount; ++i) {
            const ThreadSlot& slot = threads[i];
            if (slot.thread.load() != 0 && slot.ready.load())
                addThreadNotes(slot.thread.load(), nullptr, slot.state,
                               slot.hasFloating ? slot.floating : nullptr, slot.fsBase);
        }
        addProcessNotes();
        written = writeFile(file) && ::fsync(file) == 0;
    }
    releaseThreads();
    return written;
}

} // namespace quillar::platform::crash
