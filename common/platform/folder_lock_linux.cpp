// A folder lock as flock on the folder itself, shared by every process that writes there.
#include "platform/folder_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace quillar::platform {
namespace {
bool flockRetrying(int fd, int operation) noexcept {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}
} // namespace

FolderLock::FolderLock(const std::string& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

FolderLock::~FolderLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool FolderLock::lock() noexcept {
    return fd_ >= 0 && flockRetrying(fd_, LOCK_EX);
}

bool FolderLock::unlock() noexcept {
    return fd_ >= 0 && flockRetrying(fd_, LOCK_UN);
}

} // namespace quillar::platform
