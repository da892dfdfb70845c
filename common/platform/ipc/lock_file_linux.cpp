// Lock files as flock on a descriptor of their own: flock locks belong to the open file, so two
// opens of one file exclude each other even within one process.
#include "platform/ipc/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/unique_fd.h"

namespace quillar::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiter looks again: holders keep the lock for a few token calls.
constexpr auto retryStep = std::chrono::milliseconds(2);

class FlockFile final : public LockFile {
  public:
    explicit FlockFile(UniqueFd file) : file_(std::move(file)) {}

    bool lock(std::chrono::milliseconds wait) override {
        const auto deadline = Clock::now() + wait;
        for (;;) {
            if (::flock(file_.get(), LOCK_EX | LOCK_NB) == 0)
                return true;
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                return false;
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return false;
            std::this_thread::sleep_for(std::min<Clock::duration>(left, retryStep));
        }
    }

    void unlock() override { ::flock(file_.get(), LOCK_UN); }

  private:
    UniqueFd file_;
};

} // namespace

std::unique_ptr<LockFile> openLockFile(const std::string& path) {
    UniqueFd file(::open(path.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (!file)
        return nullptr;
    return std::make_unique<FlockFile>(std::move(file));
}

} // namespace quillar::platform
