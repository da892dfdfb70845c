// Lock files as an exclusive byte-range lock (LockFileEx) on a handle of their own: such locks
// belong to the handle, so two opens of one file exclude each other even within one process.
#include "platform/ipc/lock_file.h"

#include <windows.h>

#include <algorithm>
#include <thread>

#include "platform/system/win32_support_win.h"

namespace quillar::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiter looks again: holders keep the lock for a few token calls.
constexpr auto retryStep = std::chrono::milliseconds(2);

// The locked range: one byte far beyond anything written, so that the lock, which Windows
// enforces on reads and writes, never stands in the way of the file's content.
constexpr DWORD lockedOffsetHigh = 0x7FFFFFFF;

class ByteRangeLock final : public LockFile {
  public:
    explicit ByteRangeLock(win::UniqueHandle file) : file_(std::move(file)) {}

    bool lock(std::chrono::milliseconds wait) override {
        const auto deadline = Clock::now() + wait;
        for (;;) {
            OVERLAPPED range{};
            range.OffsetHigh = lockedOffsetHigh;
            if (::LockFileEx(file_.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                             0, &range))
                return true;
            const DWORD error = ::GetLastError();
            if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING)
                return false;
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return false;
            std::this_thread::sleep_for(std::min<Clock::duration>(left, retryStep));
        }
    }

    void unlock() override {
        OVERLAPPED range{};
        range.OffsetHigh = lockedOffsetHigh;
        ::UnlockFileEx(file_.get(), 0, 1, 0, &range);
    }

  private:
    win::UniqueHandle file_;
};

} // namespace

std::unique_ptr<LockFile> openLockFile(const std::string& path) {
    const std::optional<std::wstring> wide = win::widePath(path);
    if (!wide)
        return nullptr;
    // Only a file made here gets this descriptor: the user alone may open it.
    win::PrivateSecurity security(win::PrivateSecurity::Kind::file);
    if (security.attributes() == nullptr)
        return nullptr;
    // The link itself is opened, never what it names, and then refused.
    win::UniqueHandle file(::CreateFileW(
        wide->c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.attributes(), OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file)
        return nullptr;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.get(), &information) ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return nullptr;
    return std::make_unique<ByteRangeLock>(std::move(file));
}

} // namespace quillar::platform
