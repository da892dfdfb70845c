// An exclusive lock on a folder that serialises every writer of that folder, in any process.
// It serialises processes, not threads: threads that share one lock need a mutex of their own.
#pragma once

#include <string>

namespace quillar::platform {

class FolderLock {
  public:
    FolderLock() = default;
    explicit FolderLock(const std::string& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;

    bool valid() const noexcept { return fd_ >= 0; }
    // Waits without limit. Without a valid folder both calls do nothing and return false.
    bool lock() noexcept;
    bool unlock() noexcept;

  private:
    int fd_ = -1;
};

} // namespace quillar::platform
