// A lock file held open and locked as often as its owner needs: exclusive between threads,
// between copies of one library and between processes alike, since the lock belongs to the
// open file. The lock ends when it is unlocked, the object goes or its process dies.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace quillar::platform {

class LockFile {
  public:
    virtual ~LockFile() = default;
    LockFile() = default;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Waits up to `wait` while another LockFile holds the lock; true once this one holds it.
    virtual bool lock(std::chrono::milliseconds wait) = 0;
    virtual void unlock() = 0;
};

// The file at `path`, made (mode 0600) when missing; a symbolic link is never followed. Null
// when it cannot be opened.
std::unique_ptr<LockFile> openLockFile(const std::string& path);

} // namespace quillar::platform
