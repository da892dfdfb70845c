// Secret memory on Windows: VirtualAlloc'd pages locked with VirtualLock, wiped and freed; a
// private file read through one handle whose owner, access list and kind are checked first.
//
// Windows has no switch like Linux's "dumpable": no core file is written by the system for our
// programs, because their own crash handler writes the dumps (MiniDumpWriteDump), and any
// process of the same user may read our memory whatever we do. So processDumpable() tells that
// handler whether it may put memory into a dump: false while any secure block exists.
#include "platform/crypto/secure_memory.h"

#include <windows.h>

#include <mutex>

#include "platform/system/win32_support_win.h"

namespace quillar::platform {

namespace {

std::mutex liveMutex;
int liveBlocks = 0;

void enterSecret() {
    std::lock_guard lock(liveMutex);
    ++liveBlocks;
}

void leaveSecret() {
    std::lock_guard lock(liveMutex);
    --liveBlocks;
}

std::size_t pageSize() {
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    return system.dwPageSize > 0 ? system.dwPageSize : 4096;
}

// Locks the pages in RAM. The working set's minimum bounds what a process may lock; when it is
// too small it is raised by the block's size and the lock tried again.
bool lockPages(void* memory, std::size_t size) {
    if (::VirtualLock(memory, size))
        return true;
    if (::GetLastError() != ERROR_WORKING_SET_QUOTA)
        return false;
    SIZE_T minimum = 0;
    SIZE_T maximum = 0;
    const HANDLE self = ::GetCurrentProcess();
    if (!::GetProcessWorkingSetSize(self, &minimum, &maximum) ||
        !::SetProcessWorkingSetSize(self, minimum + size, maximum + size))
        return false;
    return ::VirtualLock(memory, size) != FALSE;
}

} // namespace

bool processDumpable() noexcept {
    std::lock_guard lock(liveMutex);
    return liveBlocks == 0;
}

std::unique_ptr<SecureBlock> SecureBlock::create(std::size_t size) {
    const std::size_t page = pageSize();
    if (size == 0 || size > (std::size_t{1} << 30))
        return nullptr;
    const std::size_t mapped = (size + page - 1) / page * page;
    // Marked before the secret can exist anywhere.
    enterSecret();
    void* memory = ::VirtualAlloc(nullptr, mapped, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (memory == nullptr) {
        leaveSecret();
        return nullptr;
    }
    const bool locked = lockPages(memory, mapped);
    return std::unique_ptr<SecureBlock>(
        new SecureBlock(static_cast<char*>(memory), mapped, locked));
}

SecureBlock::~SecureBlock() {
    wipe();
    if (locked_)
        ::VirtualUnlock(data_, size_);
    ::VirtualFree(data_, 0, MEM_RELEASE);
    leaveSecret();
}

PrivateRead readPrivateFile(const std::string& path, std::size_t maxSize) {
    PrivateRead result;
    const std::optional<std::wstring> name = win::widePath(path);
    if (!name)
        return result;
    // Backup semantics let a folder open too, so that it is told apart from a file that cannot
    // be read; a reparse point (a symbolic link, a junction) is opened itself, never followed.
    const win::UniqueHandle file(::CreateFileW(
        name->c_str(), GENERIC_READ | READ_CONTROL,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        result.status = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                            ? PrivateReadStatus::missing
                            : PrivateReadStatus::failed;
        return result;
    }
    // A device (NUL, CON) or a pipe first: they have no file information to ask for.
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
        result.status = PrivateReadStatus::notRegular;
        return result;
    }
    if (!::GetFileInformationByHandle(file.get(), &information))
        return result;
    if ((information.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        result.status = PrivateReadStatus::notRegular;
        return result;
    }
    switch (win::filePrivacy(file.get())) {
    case win::Privacy::privateToUser:
        break;
    case win::Privacy::notOwner:
        result.status = PrivateReadStatus::notOwner;
        return result;
    case win::Privacy::openToOthers:
        result.status = PrivateReadStatus::openToOthers;
        return result;
    case win::Privacy::unknown:
        return result;
    }
    const unsigned long long fileSize =
        (static_cast<unsigned long long>(information.nFileSizeHigh) << 32) |
        information.nFileSizeLow;
    if (fileSize > maxSize) {
        result.status = PrivateReadStatus::tooLarge;
        return result;
    }
    auto block = SecureBlock::create(maxSize + 1);
    if (!block)
        return result;
    std::size_t length = 0;
    while (length < maxSize) {
        const std::size_t want = std::min<std::size_t>(maxSize - length, 1u << 30);
        DWORD got = 0;
        if (!::ReadFile(file.get(), block->data() + length, static_cast<DWORD>(want), &got,
                        nullptr))
            return result;
        if (got == 0)
            break;
        length += got;
    }
    // A file that grew past the limit after it was looked at.
    char extra = 0;
    DWORD more = 0;
    if (length == maxSize && ::ReadFile(file.get(), &extra, 1, &more, nullptr) && more > 0) {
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
