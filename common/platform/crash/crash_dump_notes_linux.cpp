// The crash dump's notes: each thread's registers and signal, the process, the auxiliary vector
// and the list of mapped files.
#include "platform/crash/crash_dump_parts_linux.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <elf.h>
#include <link.h>
#include <signal.h>
#include <sys/procfs.h>
#include <sys/ucontext.h>
#include <sys/user.h>
#include <ucontext.h>
#include <unistd.h>

namespace quillar::platform::crash::detail {

// Packs ELF note records one after another into a static buffer, where notesUsed marks the end of
// the finished ones and the place of the next. Records whose content is ready go through addNote,
// which appends each whole or leaves it out when it doesn't fit. The list of mapped files is
// instead laid out directly in the free space and counts only once notesUsed moves past it. The
// mapping table and the kept-library names are only read here, so they must be filled first. The
// buffers and notesUsed have no lock, so one thread at a time may add notes.
char notes[3 * 1024 * 1024];
std::size_t notesUsed = 0;

namespace {

// Twelve bytes of header, the owner padded from 5 to 8, then the data padded to a multiple of 4.
// Ten bytes of data thus take 12 + 8 + 12 = 32, while n_descsz stays 10 because readers work out
// the padding themselves.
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
    // Minus one says the thread was not stopped in a system call; a debugger could take another
    // value for a call to restart.
    out.orig_rax = ~0ULL;
    out.rip = value(REG_RIP);
    out.eflags = value(REG_EFL);
    out.rsp = value(REG_RSP);
    // Three 16-bit selectors share this word, cs lowest: 0x33 gives cs 0x33 and zero for gs and
    // fs.
    const unsigned long long segmentsWord = value(REG_CSGSFS);
    out.cs = segmentsWord & 0xffff;
    out.gs = (segmentsWord >> 16) & 0xffff;
    out.fs = (segmentsWord >> 32) & 0xffff;
    // The saved context has no field for this base, so the caller supplies it; debuggers need it
    // to find thread-local variables.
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

// Shared by the reads in addProcessNotes, so each result must be copied out before the next read
// overwrites it.
char fileBuffer[64 * 1024];

} // namespace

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
    // Must come before the thread's other notes: readers start a new thread at each NT_PRSTATUS
    // and give it the notes that follow.
    addNote(NT_PRSTATUS, &status, sizeof status);
#if defined(__x86_64__)
    if (floating != nullptr)
        addNote(NT_FPREGSET, floating, sizeof(user_fpregs_struct));
#endif
    if (crash != nullptr && crash->signalInfo != nullptr)
        addNote(NT_SIGINFO, crash->signalInfo, sizeof(siginfo_t));
}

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
    // The kernel ends the name with a newline, which becomes the terminating zero.
    std::size_t length = readWholeFile("/proc/self/comm", fileBuffer, sizeof process.pr_fname);
    for (std::size_t i = 0; i < length && i < sizeof process.pr_fname; ++i)
        process.pr_fname[i] = fileBuffer[i] == '\n' ? '\0' : fileBuffer[i];
    // Arguments are separated by zero bytes: "prog\0-v\0" becomes "prog -v ", and the loop below
    // trims the last blank. Reading one byte less than the field holds keeps its final zero.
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
    // This test must match the one in the loop below, since count fixes where the names begin.
    // With two files the table takes (2 + 6) * 8 = 64 bytes and the first name follows it.
    for (std::size_t i = 0; i < mappingCount; ++i)
        count += nameOf(mappings[i])[0] == '/' ? 1 : 0;
    const std::size_t headerAt = notesUsed + sizeof(ElfW(Nhdr)) + 8;
    std::size_t at = headerAt + (2 + 3 * count) * sizeof(std::uint64_t);
    if (at >= sizeof notes)
        return;
    // Copies bytes because notes are aligned to 4 only, so these 64-bit values may be misaligned.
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
        // Compares text, not addresses, because the mapping's name is a different string from the
        // loader's. Each mapping of a kept library gets the kept path, provided addLibraryList has
        // already run.
        for (std::size_t k = 0; k < keptCount; ++k) {
            if (std::strcmp(originalNames + kept[k].originalAt, name) == 0) {
                name = keptNames + kept[k].keptAt;
                break;
            }
        }
        const std::size_t nameSize = std::strlen(name) + 1;
        // The spare 8 bytes cover the final padding. Returning here drops the whole list, as
        // notesUsed has not moved.
        if (at + nameSize + 8 > sizeof notes)
            return;
        std::memcpy(notes + at, name, nameSize);
        at += nameSize;
    }
    const std::size_t size = at - headerAt;
    // Written last because the size is known only after the names are in place.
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

} // namespace quillar::platform::crash::detail
