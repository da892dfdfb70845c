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
#include "platform/crash/crash_dump.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <asm/prctl.h>
#endif

namespace quillar::platform::crash {

namespace {

#if defined(__x86_64__)
constexpr std::uint16_t coreMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t coreMachine = EM_AARCH64;
#else
#error "crash dumps: the registers of this processor are not mapped"
#endif

constexpr std::size_t pageSize = 4096;
constexpr std::size_t maxMappings = 16384;
constexpr std::size_t maxSegments = 4096;
constexpr std::size_t maxLibraries = 1024;
constexpr std::size_t maxStackBytes = 8 * 1024 * 1024;
// Below the stack pointer: the red zone leaf functions use without moving it.
constexpr std::size_t redZone = 128;
constexpr std::size_t maxDynamicEntries = 1024;
constexpr std::size_t maxName = 4096;

int threadId() noexcept {
    return static_cast<int>(::syscall(SYS_gettid));
}

// One entry of a folder as the getdents64 system call gives it.
struct DirectoryEntry {
    ino64_t inode;
    off64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

char directoryBuffer[32 * 1024];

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

std::size_t appendText(char* to, std::size_t at, std::size_t capacity, const char* text) noexcept {
    while (*text != '\0' && at + 1 < capacity)
        to[at++] = *text++;
    to[at] = '\0';
    return at;
}

// ---- The process's mappings, from /proc/self/maps ----

struct Mapping {
    std::uintptr_t start;
    std::uintptr_t end;
    std::uint64_t offset;
    std::uint32_t nameAt; // in mappingNames; 0 is the empty name
    bool readable;
    bool writable;
    bool executable;
};

Mapping mappings[maxMappings];
std::size_t mappingCount = 0;
char mappingNames[2 * 1024 * 1024];
std::size_t namesUsed = 1;
char lineBuffer[16 * 1024];

std::uint64_t parseHex(const char*& text) noexcept {
    std::uint64_t value = 0;
    for (;; ++text) {
        const char c = *text;
        if (c >= '0' && c <= '9')
            value = value * 16 + static_cast<std::uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value * 16 + static_cast<std::uint64_t>(c - 'a' + 10);
        else
            return value;
    }
}

void skipField(const char*& text) noexcept {
    while (*text != '\0' && *text != ' ')
        ++text;
    while (*text == ' ')
        ++text;
}

// "start-end perms offset dev inode   name"
void addMapping(const char* line) noexcept {
    if (mappingCount == maxMappings)
        return;
    Mapping mapping{};
    const char* at = line;
    mapping.start = parseHex(at);
    if (*at++ != '-')
        return;
    mapping.end = parseHex(at);
    while (*at == ' ')
        ++at;
    mapping.readable = at[0] == 'r';
    mapping.writable = at[1] == 'w';
    mapping.executable = at[2] == 'x';
    skipField(at);
    mapping.offset = parseHex(at);
    while (*at == ' ')
        ++at;
    skipField(at); // device
    skipField(at); // inode
    const std::size_t length = std::strlen(at);
    if (length > 0 && namesUsed + length + 1 <= sizeof mappingNames) {
        mapping.nameAt = static_cast<std::uint32_t>(namesUsed);
        std::memcpy(mappingNames + namesUsed, at, length + 1);
        namesUsed += length + 1;
    }
    if (mapping.end > mapping.start)
        mappings[mappingCount++] = mapping;
}

bool readMappings() noexcept {
    mappingCount = 0;
    namesUsed = 1;
    mappingNames[0] = '\0';
    const int file = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    std::size_t held = 0;
    for (;;) {
        const ssize_t got = ::read(file, lineBuffer + held, sizeof lineBuffer - 1 - held);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        held += static_cast<std::size_t>(got);
        std::size_t lineStart = 0;
        for (std::size_t i = 0; i < held; ++i) {
            if (lineBuffer[i] != '\n')
                continue;
            lineBuffer[i] = '\0';
            addMapping(lineBuffer + lineStart);
            lineStart = i + 1;
        }
        if (lineStart == 0 && held == sizeof lineBuffer - 1)
            held = 0; // a line longer than the buffer: dropped
        std::memmove(lineBuffer, lineBuffer + lineStart, held - lineStart);
        held -= lineStart;
    }
    ::close(file);
    return mappingCount > 0;
}

const char* nameOf(const Mapping& mapping) noexcept {
    return mappingNames + mapping.nameAt;
}

const Mapping* mappingAt(std::uintptr_t address) noexcept {
    for (std::size_t i = 0; i < mappingCount; ++i)
        if (address >= mappings[i].start && address < mappings[i].end)
            return &mappings[i];
    return nullptr;
}

// Whether [address, address + size) lies in readable mappings.
bool readable(std::uintptr_t address, std::size_t size) noexcept {
    while (size > 0) {
        const Mapping* mapping = mappingAt(address);
        if (mapping == nullptr || !mapping->readable)
            return false;
        const std::size_t here = std::min<std::size_t>(size, mapping->end - address);
        address += here;
        size -= here;
    }
    return true;
}

// Copies memory of this process without touching it directly: a page of a mapped file past the
// file's end would raise SIGBUS inside the handler; the system call answers EFAULT instead.
bool readMemory(void* to, std::uintptr_t from, std::size_t size) noexcept {
    if (!readable(from, size))
        return false;
    iovec local{to, size};
    iovec remote{reinterpret_cast<void*>(from), size};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Copies the text at address (at most capacity - 1 characters) into to; its length, or -1 when
// it cannot be read or has no end within that.
long readText(std::uintptr_t address, char* to, std::size_t capacity) noexcept {
    std::size_t length = 0;
    while (length + 1 < capacity) {
        // Up to the end of the page, so that the read never crosses into an unmapped one.
        const std::size_t room = pageSize - ((address + length) & (pageSize - 1));
        const std::size_t chunk = std::min(room, capacity - 1 - length);
        if (!readMemory(to + length, address + length, chunk))
            return -1;
        const void* end = std::memchr(to + length, '\0', chunk);
        if (end != nullptr)
            return static_cast<const char*>(end) - to;
        length += chunk;
    }
    return -1;
}

// ---- What goes into the file ----

struct Segment {
    std::uintptr_t address;
    std::size_t size;
    const void* source; // null: the process's own memory at address
    std::uint32_t flags;
};

Segment segments[maxSegments];
std::size_t segmentCount = 0;

std::uint32_t flagsOf(const Mapping* mapping) noexcept {
    if (mapping == nullptr)
        return PF_R;
    return (mapping->readable ? PF_R : 0U) | (mapping->writable ? PF_W : 0U) |
           (mapping->executable ? PF_X : 0U);
}

void addSegment(std::uintptr_t address, std::size_t size, const void* source = nullptr) noexcept {
    if (size == 0 || segmentCount == maxSegments)
        return;
    if (source == nullptr && !readable(address, size))
        return;
    segments[segmentCount++] = Segment{address, size, source, flagsOf(mappingAt(address))};
}

// The loader's list, copied so that kept libraries can be named by their kept files.
struct LinkMapCopy {
    std::uintptr_t address;
    std::uintptr_t fields[5]; // l_addr, l_name, l_ld, l_next, l_prev
};
LinkMapCopy links[maxLibraries];
std::size_t linkCount = 0;

// The names of kept libraries, in a segment of their own at an address no mapping uses.
char keptNames[64 * 1024];
std::size_t keptNamesUsed = 0;
std::uintptr_t keptNamesAddress = 0;

struct KeptLibrary {
    std::uintptr_t originalName; // address of the name in the process
    std::size_t originalAt;      // offset of a copy of that name in originalNames
    std::size_t keptAt;          // offset of the new name in keptNames
};
char nameBuffer[maxName];
char originalNames[64 * 1024];
std::size_t originalNamesUsed = 0;
KeptLibrary kept[maxLibraries];
std::size_t keptCount = 0;

char copyBuffer[64 * 1024];

std::uintptr_t freeAddressFor(std::size_t size) noexcept {
    std::uintptr_t candidate = 0x10000;
    for (std::size_t i = 0; i < mappingCount; ++i) {
        if (mappings[i].start >= candidate + size)
            return candidate;
        candidate = std::max<std::uintptr_t>(candidate, (mappings[i].end + 0xffff) & ~0xffffULL);
    }
    return candidate;
}

bool copyFile(const char* from, int folder, const char* name) noexcept {
    const int source = ::open(from, O_RDONLY | O_CLOEXEC);
    if (source < 0)
        return false;
    const int target =
        ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool copied = target >= 0;
    while (copied) {
        const ssize_t got = ::read(source, copyBuffer, sizeof copyBuffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        copied = writeAll(target, copyBuffer, static_cast<std::size_t>(got));
    }
    ::close(source);
    if (target >= 0) {
        ::close(target);
        if (!copied)
            ::unlinkat(folder, name, 0);
    }
    return copied;
}

bool under(const char* path, const char* folder) noexcept {
    const std::size_t length = std::strlen(folder);
    return length > 0 && std::strncmp(path, folder, length) == 0 &&
           (path[length] == '/' || folder[length - 1] == '/');
}

// Keeps the library file beside the dump (a second name for the same file where the file
// system allows, else a copy) and gives its kept path for the dump.
void keepLibrary(std::uintptr_t nameAddress, const char* path, std::size_t index,
                 const CoreOptions& options) noexcept {
    if (keptCount == maxLibraries || options.folder < 0 || options.folderPath == nullptr ||
        options.dumpName == nullptr)
        return;
    const char* base = std::strrchr(path, '/');
    base = base == nullptr ? path : base + 1;
    char name[512];
    std::size_t length = appendText(name, 0, sizeof name, options.dumpName);
    char number[24];
    std::size_t digits = 0;
    for (std::size_t value = index; digits == 0 || value > 0; value /= 10)
        number[digits++] = static_cast<char>('0' + value % 10);
    name[length++] = '.';
    while (digits > 0 && length + 2 < sizeof name)
        name[length++] = number[--digits];
    name[length] = '\0';
    length = appendText(name, length, sizeof name, ".");
    length = appendText(name, length, sizeof name, base);

    ::unlinkat(options.folder, name, 0);
    bool done = ::linkat(AT_FDCWD, path, options.folder, name, 0) == 0;
    // A link whose mode cannot be narrowed gives way to a copy (made 0600).
    if (done && ::fchmodat(options.folder, name, 0600, 0) != 0) {
        ::unlinkat(options.folder, name, 0);
        done = false;
    }
    if (!done)
        done = copyFile(path, options.folder, name);
    if (!done)
        return;
    const std::size_t originalAt = originalNamesUsed;
    const std::size_t originalEnd =
        appendText(originalNames, originalAt, sizeof originalNames, path) + 1;
    if (originalEnd >= sizeof originalNames)
        return;
    const std::size_t at = keptNamesUsed;
    std::size_t end = appendText(keptNames, at, sizeof keptNames, options.folderPath);
    end = appendText(keptNames, end, sizeof keptNames, "/");
    end = appendText(keptNames, end, sizeof keptNames, name);
    if (end + 1 >= sizeof keptNames)
        return;
    keptNamesUsed = end + 1;
    originalNamesUsed = originalEnd;
    kept[keptCount++] = KeptLibrary{nameAddress, originalAt, at};
}

const KeptLibrary* keptFor(std::uintptr_t nameAddress) noexcept {
    for (std::size_t i = 0; i < keptCount; ++i)
        if (kept[i].originalName == nameAddress)
            return &kept[i];
    return nullptr;
}

// A library's dynamic section, up to and with its DT_NULL entry.
void addDynamicSection(std::uintptr_t address) noexcept {
    for (std::size_t entry = 0; entry < maxDynamicEntries; ++entry) {
        ElfW(Dyn) dynamic;
        if (!readMemory(&dynamic, address + entry * sizeof dynamic, sizeof dynamic))
            return;
        if (dynamic.d_tag == DT_NULL) {
            addSegment(address, (entry + 1) * sizeof dynamic);
            return;
        }
    }
}

void addLibraryList(const CoreOptions& options) noexcept {
    const auto debug = reinterpret_cast<std::uintptr_t>(&_r_debug);
    int version = 0;
    std::uintptr_t next = 0;
    if (!readMemory(&version, debug, sizeof version) ||
        !readMemory(&next, debug + offsetof(r_debug, r_map), sizeof next))
        return;
    // Version 2 adds the link to the lists of other namespaces.
    addSegment(debug, version >= 2 ? sizeof(r_debug) + sizeof(void*) : sizeof(r_debug));

    // Pass one: the list and the libraries to keep.
    linkCount = 0;
    while (next != 0 && linkCount < maxLibraries) {
        LinkMapCopy& link = links[linkCount];
        if (!readMemory(link.fields, next, sizeof link.fields))
            break;
        link.address = next;
        const std::uintptr_t name = link.fields[1];
        const long length = readText(name, nameBuffer, sizeof nameBuffer);
        if (length > 0 && options.keepLibrariesUnder != nullptr &&
            under(nameBuffer, options.keepLibrariesUnder))
            keepLibrary(name, nameBuffer, linkCount, options);
        ++linkCount;
        next = link.fields[3];
    }
    if (keptCount > 0)
        keptNamesAddress = freeAddressFor(sizeof keptNames);

    // Pass two: what goes into the file.
    for (std::size_t i = 0; i < linkCount; ++i) {
        LinkMapCopy& link = links[i];
        const std::uintptr_t name = link.fields[1];
        if (const KeptLibrary* keptLibrary = keptFor(name); keptLibrary != nullptr)
            link.fields[1] = keptNamesAddress + keptLibrary->keptAt;
        else if (const long length = readText(name, nameBuffer, sizeof nameBuffer); length >= 0)
            addSegment(name, static_cast<std::size_t>(length) + 1);
        addSegment(link.address, sizeof link.fields, link.fields);
        addDynamicSection(link.fields[2]);
    }
    if (keptCount > 0)
        addSegment(keptNamesAddress, keptNamesUsed, keptNames);
}

void addFileHeaders() noexcept {
    for (std::size_t i = 0; i < mappingCount; ++i) {
        const Mapping& mapping = mappings[i];
        const char* name = nameOf(mapping);
        if (std::strcmp(name, "[vdso]") == 0) {
            addSegment(mapping.start, mapping.end - mapping.start);
        } else if (char magic[SELFMAG]; name[0] == '/' && mapping.offset == 0 &&
                                        mapping.end - mapping.start >= pageSize &&
                                        readMemory(magic, mapping.start, SELFMAG) &&
                                        std::memcmp(magic, ELFMAG, SELFMAG) == 0) {
            // The ELF header and program headers of a mapped file.
            addSegment(mapping.start, pageSize);
        }
    }
}

// Where the command line's texts begin: field 48 of /proc/self/stat; 0 when unknown.
std::uintptr_t argumentsStart = 0;
char statBuffer[4096];

void readArgumentsStart() noexcept {
    argumentsStart = 0;
    const std::size_t got = readWholeFile("/proc/self/stat", statBuffer, sizeof statBuffer - 1);
    if (got == 0)
        return;
    statBuffer[got] = '\0';
    // The name in field 2 may hold blanks and parentheses; the fields after it do not.
    const char* at = std::strrchr(statBuffer, ')');
    if (at == nullptr)
        return;
    ++at;
    for (int field = 3; field < 48 && *at != '\0'; ++field) {
        while (*at == ' ')
            ++at;
        while (*at != ' ' && *at != '\0')
            ++at;
    }
    while (*at == ' ')
        ++at;
    std::uintptr_t value = 0;
    for (; *at >= '0' && *at <= '9'; ++at)
        value = value * 10 + static_cast<std::uintptr_t>(*at - '0');
    argumentsStart = value;
}

// One thread's stack, from its stack pointer (less the red zone) to the top of its mapping.
void addStack(std::uintptr_t stackPointer) noexcept {
    // A stack that overflowed may have its pointer in the guard page below it.
    const Mapping* stack = mappingAt(stackPointer);
    if (stack == nullptr || !stack->readable) {
        stack = nullptr;
        for (std::size_t i = 0; i < mappingCount && stack == nullptr; ++i)
            if (mappings[i].start > stackPointer && mappings[i].start - stackPointer <= 65536 &&
                mappings[i].readable && mappings[i].writable)
                stack = &mappings[i];
    }
    if (stack != nullptr && stack->readable) {
        const std::uintptr_t from =
            std::max(stack->start, (stackPointer - redZone) & ~(std::uintptr_t{pageSize} - 1));
        std::uintptr_t to = std::min<std::uintptr_t>(stack->end, from + maxStackBytes);
        // The main thread's stack ends in the command line and the environment, which may
        // hold a user's secrets and no frame.
        if (argumentsStart > from && argumentsStart < to)
            to = argumentsStart & ~std::uintptr_t{7};
        addSegment(from, to - from);
    }
}

// Segments in address order; pieces of process memory that touch or overlap become one.
void orderSegments() noexcept {
    for (std::size_t i = 1; i < segmentCount; ++i) {
        const Segment moving = segments[i];
        std::size_t j = i;
        for (; j > 0 && segments[j - 1].address > moving.address; --j)
            segments[j] = segments[j - 1];
        segments[j] = moving;
    }
    std::size_t used = 0;
    for (std::size_t i = 0; i < segmentCount; ++i) {
        Segment& last = segments[used == 0 ? 0 : used - 1];
        const Segment& next = segments[i];
        if (used > 0 && last.source == nullptr && next.source == nullptr &&
            next.address <= last.address + last.size) {
            const std::uintptr_t end = std::max(last.address + last.size, next.address + next.size);
            last.size = end - last.address;
            last.flags |= next.flags;
            continue;
        }
        // Pieces overlap only where a copied one (a link_map) lies in memory another piece
        // already holds: the first one stays.
        if (used > 0 && next.address < last.address + last.size)
            continue;
        segments[used++] = next;
    }
    segmentCount = used;
}

// ---- The other threads ----
//
// Each other thread is sent a signal whose handler copies the thread's registers into a slot and
// then waits until the dump is written, so that its stack stays as the registers describe it.
// A thread that blocks the signal, or does not answer within a moment, is left out.

constexpr std::size_t maxThreads = 512;
constexpr int answerWaitMilliseconds = 500;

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

ThreadSlot threads[maxThreads];
std::size_t threadCount = 0;
std::atomic<bool> released{true};

int captureSignal() noexcept {
    return SIGRTMAX - 2;
}

unsigned long ownFsBase() noexcept {
    unsigned long base = 0;
#if defined(__x86_64__)
    ::syscall(SYS_arch_prctl, ARCH_GET_FS, &base);
#endif
    return base;
}

void copyFloating(const ucontext_t& state, unsigned char* to, bool& copied) noexcept {
    copied = false;
#if defined(__x86_64__)
    if (state.uc_mcontext.fpregs != nullptr) {
        static_assert(sizeof(user_fpregs_struct) == 512);
        std::memcpy(to, state.uc_mcontext.fpregs, 512);
        copied = true;
    }
#else
    (void)state;
    (void)to;
#endif
}

void onCapture(int, siginfo_t*, void* raw) {
    const int self = threadId();
    for (std::size_t i = 0; i < threadCount; ++i) {
        ThreadSlot& slot = threads[i];
        if (slot.thread.load() != self || slot.ready.load())
            continue;
        const auto* state = static_cast<const ucontext_t*>(raw);
        std::memcpy(&slot.state, state, sizeof slot.state);
        copyFloating(*state, slot.floating, slot.hasFloating);
        slot.fsBase = ownFsBase();
        slot.ready.store(true);
        while (!released.load())
            pauseMilliseconds(1);
        return;
    }
}

// Stops every other thread of the process in the capture handler.
void captureThreads() noexcept {
    threadCount = 0;
    released.store(false);
    struct sigaction action {};
    action.sa_sigaction = onCapture;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    if (::sigaction(captureSignal(), &action, nullptr) != 0)
        return;
    const int self = threadId();
    const int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0)
        return;
    forEachEntry(tasks, [self](const DirectoryEntry& entry) {
        int thread = 0;
        const char* digit = entry.name;
        for (; *digit >= '0' && *digit <= '9'; ++digit)
            thread = thread * 10 + (*digit - '0');
        if (*digit != '\0' || thread <= 0 || thread == self || threadCount == maxThreads)
            return;
        ThreadSlot& slot = threads[threadCount++];
        slot.ready.store(false);
        slot.thread.store(thread);
    });
    ::close(tasks);
    const int process = ::getpid();
    for (std::size_t i = 0; i < threadCount; ++i)
        if (::syscall(SYS_tgkill, process, threads[i].thread.load(), captureSignal()) != 0)
            threads[i].thread.store(0);
    for (int waited = 0; waited < answerWaitMilliseconds; ++waited) {
        bool all = true;
        for (std::size_t i = 0; i < threadCount && all; ++i)
            all = threads[i].thread.load() == 0 || threads[i].ready.load();
        if (all)
            break;
        pauseMilliseconds(1);
    }
}

// Lets the captured threads go on (when the process is not ending anyway). The capture handler
// stays installed: a thread that answers late returns at once.
void releaseThreads() noexcept {
    released.store(true);
}

// ---- Notes ----

char notes[3 * 1024 * 1024];
std::size_t notesUsed = 0;

void addNote(std::uint32_t type, const void* data, std::size_t size) noexcept {
    static const char owner[] = "CORE";
    const std::size_t total = sizeof(ElfW(Nhdr)) + 8 + ((size + 3) & ~std::size_t{3});
    if (notesUsed + total > sizeof notes)
        return;
    ElfW(Nhdr) header{};
    header.n_namesz = sizeof owner;
    header.n_descsz = static_cast<std::uint32_t>(size);
    header.n_type = type;
    char* at = notes + notesUsed;
    std::memcpy(at, &header, sizeof header);
    std::memset(at + sizeof header, 0, total - sizeof header);
    std::memcpy(at + sizeof header, owner, sizeof owner);
    std::memcpy(at + sizeof header + 8, data, size);
    notesUsed += total;
}

void fillRegisters(elf_gregset_t& registers, const ucontext_t& state,
                   unsigned long fsBase) noexcept {
    user_regs_struct out{};
#if defined(__x86_64__)
    const greg_t* in = state.uc_mcontext.gregs;
    auto value = [&](int index) { return static_cast<unsigned long long>(in[index]); };
    out.r15 = value(REG_R15);
    out.r14 = value(REG_R14);
    out.r13 = value(REG_R13);
    out.r12 = value(REG_R12);
    out.rbp = value(REG_RBP);
    out.rbx = value(REG_RBX);
    out.r11 = value(REG_R11);
    out.r10 = value(REG_R10);
    out.r9 = value(REG_R9);
    out.r8 = value(REG_R8);
    out.rax = value(REG_RAX);
    out.rcx = value(REG_RCX);
    out.rdx = value(REG_RDX);
    out.rsi = value(REG_RSI);
    out.rdi = value(REG_RDI);
    out.orig_rax = ~0ULL;
    out.rip = value(REG_RIP);
    out.eflags = value(REG_EFL);
    out.rsp = value(REG_RSP);
    const unsigned long long segmentsWord = value(REG_CSGSFS);
    out.cs = segmentsWord & 0xffff;
    out.gs = (segmentsWord >> 16) & 0xffff;
    out.fs = (segmentsWord >> 32) & 0xffff;
    out.fs_base = fsBase;
    out.ss = 0x2b; // the user data segment of 64-bit Linux
#elif defined(__aarch64__)
    (void)fsBase;
    for (int i = 0; i < 31; ++i)
        out.regs[i] = state.uc_mcontext.regs[i];
    out.sp = state.uc_mcontext.sp;
    out.pc = state.uc_mcontext.pc;
    out.pstate = state.uc_mcontext.pstate;
#endif
    static_assert(sizeof out <= sizeof registers);
    std::memcpy(&registers, &out, sizeof out);
}

std::uintptr_t stackPointerOf(const ucontext_t& state) noexcept {
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(state.uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(state.uc_mcontext.sp);
#endif
}

// One thread's registers: the crashing one carries the signal; the others none.
void addThreadNotes(int thread, const CrashContext* crash, const ucontext_t& state,
                    const unsigned char* floating, unsigned long fsBase) noexcept {
    elf_prstatus status{};
    if (crash != nullptr) {
        status.pr_info.si_signo = crash->signal;
        status.pr_cursig = static_cast<short>(crash->signal);
        if (crash->signalInfo != nullptr) {
            const auto* info = static_cast<const siginfo_t*>(crash->signalInfo);
            status.pr_info.si_code = info->si_code;
            status.pr_info.si_errno = info->si_errno;
        }
    }
    status.pr_pid = thread;
    status.pr_ppid = ::getppid();
    status.pr_pgrp = ::getpgrp();
    status.pr_sid = ::getsid(0);
    fillRegisters(status.pr_reg, state, fsBase);
    status.pr_fpvalid = floating != nullptr ? 1 : 0;
    addNote(NT_PRSTATUS, &status, sizeof status);
#if defined(__x86_64__)
    if (floating != nullptr)
        addNote(NT_FPREGSET, floating, sizeof(user_fpregs_struct));
#endif
    if (crash != nullptr && crash->signalInfo != nullptr)
        addNote(NT_SIGINFO, crash->signalInfo, sizeof(siginfo_t));
}

char fileBuffer[64 * 1024];

void addProcessNotes() noexcept {
    elf_prpsinfo process{};
    process.pr_state = 0;
    process.pr_sname = 'R';
    process.pr_uid = ::geteuid();
    process.pr_gid = ::getegid();
    process.pr_pid = ::getpid();
    process.pr_ppid = ::getppid();
    process.pr_pgrp = ::getpgrp();
    process.pr_sid = ::getsid(0);
    std::size_t length = readWholeFile("/proc/self/comm", fileBuffer, sizeof process.pr_fname);
    for (std::size_t i = 0; i < length && i < sizeof process.pr_fname; ++i)
        process.pr_fname[i] = fileBuffer[i] == '\n' ? '\0' : fileBuffer[i];
    length = readWholeFile("/proc/self/cmdline", fileBuffer, sizeof process.pr_psargs - 1);
    for (std::size_t i = 0; i < length; ++i)
        process.pr_psargs[i] = fileBuffer[i] == '\0' ? ' ' : fileBuffer[i];
    while (length > 0 && process.pr_psargs[length - 1] == ' ')
        process.pr_psargs[--length] = '\0';
    addNote(NT_PRPSINFO, &process, sizeof process);

    length = readWholeFile("/proc/self/auxv", fileBuffer, sizeof fileBuffer);
    if (length > 0)
        addNote(NT_AUXV, fileBuffer, length);

    // The mapped files: count, page size, then start, end and page offset of each, then their
    // names. Built in place behind the notes already written.
    std::size_t count = 0;
    for (std::size_t i = 0; i < mappingCount; ++i)
        count += nameOf(mappings[i])[0] == '/' ? 1 : 0;
    const std::size_t headerAt = notesUsed + sizeof(ElfW(Nhdr)) + 8;
    std::size_t at = headerAt + (2 + 3 * count) * sizeof(std::uint64_t);
    if (at >= sizeof notes)
        return;
    auto put = [&](std::size_t index, std::uint64_t value) {
        std::memcpy(notes + headerAt + index * sizeof value, &value, sizeof value);
    };
    put(0, count);
    put(1, pageSize);
    std::size_t entry = 0;
    for (std::size_t i = 0; i < mappingCount && at < sizeof notes; ++i) {
        const Mapping& mapping = mappings[i];
        const char* name = nameOf(mapping);
        if (name[0] != '/')
            continue;
        put(2 + 3 * entry, mapping.start);
        put(3 + 3 * entry, mapping.end);
        put(4 + 3 * entry, mapping.offset / pageSize);
        ++entry;
        for (std::size_t k = 0; k < keptCount; ++k) {
            if (std::strcmp(originalNames + kept[k].originalAt, name) == 0) {
                name = keptNames + kept[k].keptAt;
                break;
            }
        }
        const std::size_t nameSize = std::strlen(name) + 1;
        if (at + nameSize + 8 > sizeof notes)
            return;
        std::memcpy(notes + at, name, nameSize);
        at += nameSize;
    }
    const std::size_t size = at - headerAt;
    ElfW(Nhdr) header{};
    header.n_namesz = 5;
    header.n_descsz = static_cast<std::uint32_t>(size);
    header.n_type = NT_FILE;
    std::memcpy(notes + notesUsed, &header, sizeof header);
    std::memset(notes + notesUsed + sizeof header, 0, 8);
    std::memcpy(notes + notesUsed + sizeof header, "CORE", 5);
    const std::size_t padded = (size + 3) & ~std::size_t{3};
    std::memset(notes + headerAt + size, 0, padded - size);
    notesUsed = headerAt + padded;
}

// ---- The file ----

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
