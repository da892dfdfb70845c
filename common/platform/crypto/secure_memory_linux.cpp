// Secret memory: mmap with MADV_DONTDUMP and mlock, and the process not dumpable meanwhile.
#include "platform/crypto/secure_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/unique_fd.h"

namespace quillar::platform {

namespace {

// Live blocks and the dumpable state to restore when the last one goes.
std::mutex dumpableMutex;
int liveBlocks = 0;
int savedDumpable = 1;

void enterSecret() {
    std::lock_guard lock(dumpableMutex);
    if (liveBlocks++ == 0) {
        const int current = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        savedDumpable = current < 0 ? 1 : current;
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
}

void leaveSecret() {
    std::lock_guard lock(dumpableMutex);
    if (--liveBlocks == 0)
        prctl(PR_SET_DUMPABLE, static_cast<unsigned long>(savedDumpable), 0, 0, 0);
}

} // namespace

bool processDumpable() noexcept {
    return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) > 0;
}

std::unique_ptr<SecureBlock> SecureBlock::create(std::size_t size) {
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
    if (size == 0 || size > (std::size_t{1} << 30))
        return nullptr;
    const std::size_t mapped = (size + pageSize - 1) / pageSize * pageSize;
    // Not dumpable before the secret can exist anywhere.
    enterSecret();
    void* memory =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        leaveSecret();
        return nullptr;
    }
    madvise(memory, mapped, MADV_DONTDUMP);
    madvise(memory, mapped, MADV_DONTFORK);
    const bool locked = mlock(memory, mapped) == 0;
    return std::unique_ptr<SecureBlock>(
        new SecureBlock(static_cast<char*>(memory), mapped, locked));
}

SecureBlock::~SecureBlock() {
    wipe();
    if (locked_)
        munlock(data_, size_);
    munmap(data_, size_);
    leaveSecret();
}

PrivateRead readPrivateFile(const std::string& path, std::size_t maxSize) {
    PrivateRead result;
    const UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    const int fd = file.get();
    if (!file) {
        result.status = errno == ENOENT  ? PrivateReadStatus::missing
                        : errno == ELOOP ? PrivateReadStatus::notRegular
                                         : PrivateReadStatus::failed;
        return result;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return result;
    if (!S_ISREG(info.st_mode)) {
        result.status = PrivateReadStatus::notRegular;
        return result;
    }
    if (info.st_uid != geteuid()) {
        result.status = PrivateReadStatus::notOwner;
        return result;
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        result.status = PrivateReadStatus::openToOthers;
        return result;
    }
    if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > maxSize) {
        result.status = PrivateReadStatus::tooLarge;
        return result;
    }
    auto block = SecureBlock::create(maxSize + 1);
    if (!block)
        return result;
    std::size_t length = 0;
    while (length < maxSize) {
        const ssize_t got = read(fd, block->data() + length, maxSize - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return result;
        if (got == 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    // A file that grew past the limit after fstat.
    char extra = 0;
    if (length == maxSize && read(fd, &extra, 1) > 0) {
        result.status = PrivateReadStatus::tooLarge;
        return result;
    }
    block->data()[length] = '\0';
    result.status = PrivateReadStatus::ok;
    result.block = std::move(block);
    result.length = length;
    return result;
}

} // namespace quillar::platform
