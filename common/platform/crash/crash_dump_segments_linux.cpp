// What goes into the crash dump: the crashing thread's and the other threads' stacks, the
// loader's list of libraries with their dynamic sections, the first page of each mapped ELF file
// and the vDSO, as segments in address order.
#include "platform/crash/crash_dump_parts_linux.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillar::platform::crash::detail {

namespace {

constexpr std::size_t maxSegments = 4096;
constexpr std::size_t maxLibraries = 1024;
constexpr std::size_t maxStackBytes = 8 * 1024 * 1024;
// Below the stack pointer: the red zone leaf functions use without moving it.
constexpr std::size_t redZone = 128;
constexpr std::size_t maxDynamicEntries = 1024;
constexpr std::size_t maxName = 4096;

} // namespace

Segment segments[maxSegments];
std::size_t segmentCount = 0;

// The names of kept libraries, in a segment of their own at an address no mapping uses.
char keptNames[64 * 1024];
std::size_t keptNamesUsed = 0;

char originalNames[64 * 1024];
std::size_t originalNamesUsed = 0;
KeptLibrary kept[maxLibraries];
std::size_t keptCount = 0;

namespace {

std::size_t appendText(char* to, std::size_t at, std::size_t capacity, const char* text) noexcept {
    while (*text != '\0' && at + 1 < capacity)
        to[at++] = *text++;
    to[at] = '\0';
    return at;
}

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

// Where keptNames lies in the dump: an address freeAddressFor found.
std::uintptr_t keptNamesAddress = 0;

char nameBuffer[maxName];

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

// Where the command line's texts begin: field 48 of /proc/self/stat; 0 when unknown.
std::uintptr_t argumentsStart = 0;
char statBuffer[4096];

} // namespace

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

} // namespace quillar::platform::crash::detail
