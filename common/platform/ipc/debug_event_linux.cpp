// The debug-mode event as a file in the IPC folder: a pulse appends one byte to it, a waiter
// watches the folder with inotify and counts the bytes that arrived since its last wake-up, so
// pulses sent while the waiter was busy are neither lost nor merged.
#include "platform/ipc/debug_event.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "platform/files/folders.h"

namespace quillar::platform {
namespace {

class FileEvent final : public DebugEvent {
  public:
    FileEvent(std::string folder, std::string name, UniqueFd inotify, off_t size)
        : folder_(std::move(folder)), name_(std::move(name)), path_(folder_ + "/" + name_),
          inotify_(std::move(inotify)), seenSize_(size) {}

    bool pulse() override {
        UniqueFd file(::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
        if (!file)
            return false;
        const char mark = '!';
        ssize_t written;
        do {
            written = ::write(file.get(), &mark, 1);
        } while (written < 0 && errno == EINTR);
        // The close is what waiters see (IN_CLOSE_WRITE).
        return file.close() && written == 1;
    }

    bool wait(int timeoutMs) override {
        if (pending_ > 0 || takeArrivals()) {
            --pending_;
            return true;
        }
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd watch{inotify_.get(), POLLIN, 0};
            const int ready =
                ::poll(&watch, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready > 0 && drainEvents() && takeArrivals()) {
                --pending_;
                return true;
            }
            if (left.count() <= 0)
                return false;
        }
    }

  private:
    // Reads every queued event; true when one concerns our file.
    bool drainEvents() {
        alignas(inotify_event) char buffer[4096];
        bool ours = false;
        for (;;) {
            const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
            if (length <= 0)
                return ours;
            const auto end = static_cast<std::size_t>(length);
            for (std::size_t at = 0; at + sizeof(inotify_event) <= end;) {
                inotify_event event{};
                std::memcpy(&event, buffer + at, sizeof event);
                const char* name = buffer + at + sizeof(inotify_event);
                if (at + sizeof(inotify_event) + event.len > end)
                    break;
                if (::strnlen(name, event.len) == name_.size() &&
                    std::memcmp(name, name_.data(), name_.size()) == 0)
                    ours = true;
                at += sizeof(inotify_event) + event.len;
            }
        }
    }

    // Counts the pulses (bytes) added since the last look; true when there is at least one.
    bool takeArrivals() {
        drainEvents();
        struct stat info {};
        if (::lstat(path_.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return false;
        if (info.st_size < seenSize_) // made afresh: count what it holds now
            seenSize_ = 0;
        pending_ += info.st_size - seenSize_;
        seenSize_ = info.st_size;
        return pending_ > 0;
    }

    std::string folder_, name_, path_;
    UniqueFd inotify_;
    off_t seenSize_;
    off_t pending_ = 0;
};

} // namespace

std::unique_ptr<DebugEvent> openNamedEvent(const std::string& name, bool create, int& errorNumber) {
    errorNumber = 0;
    const std::string folder = ipcBasePath();
    if (folder.empty()) {
        errorNumber = errno ? errno : ENOENT;
        return nullptr;
    }
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        errorNumber = EINVAL;
        return nullptr;
    }
    const std::string path = folder + "/" + name;
    if (create) {
        const UniqueFd file(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) {
            errorNumber = errno;
            return nullptr;
        }
    }
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) {
        errorNumber = errno;
        return nullptr;
    }
    // The watch is on the folder, so it survives the file being removed and made again.
    if (::inotify_add_watch(inotify.get(), folder.c_str(), IN_CLOSE_WRITE) < 0) {
        errorNumber = errno;
        return nullptr;
    }
    struct stat info {};
    const bool found = ::lstat(path.c_str(), &info) == 0;
    if (!found || !S_ISREG(info.st_mode)) {
        errorNumber = found ? EINVAL : errno;
        return nullptr;
    }
    return std::make_unique<FileEvent>(folder, name, std::move(inotify), info.st_size);
}

} // namespace quillar::platform
