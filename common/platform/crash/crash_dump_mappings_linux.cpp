// The crash dump's view of the process's mappings, read from /proc/self/maps, and the reads of
// its memory that stay inside readable ones.
#include "platform/crash/crash_dump_parts_linux.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quillar::platform::crash::detail {

namespace {

constexpr std::size_t maxMappings = 16384;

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

} // namespace

Mapping mappings[maxMappings];
std::size_t mappingCount = 0;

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

} // namespace quillar::platform::crash::detail
