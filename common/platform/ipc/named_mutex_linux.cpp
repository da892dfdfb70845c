// Named mutexes as flock on a file per name in the user's private IPC folder.
#include "platform/ipc/named_mutex.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "base/unique_fd.h"
#include "platform/files/file_names.h"
#include "platform/files/folders.h"

namespace quillar::platform {
namespace {

constexpr auto retryStep = std::chrono::milliseconds(5);

class FlockMutex final : public NamedMutex {
  public:
    explicit FlockMutex(UniqueFd file) : file_(std::move(file)) {}

  private:
    // Closing the file drops the lock; a holder that dies drops it the same way.
    UniqueFd file_;
};

// The user name and "_" always come first, so ".." alone cannot escape either.
std::string encodeName(const std::string& name) {
    return encodeFileName(name, false);
}

bool tryLock(int fd, bool wait) {
    for (;;) {
        if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// The mutex folder of this user, worked out once per runtime folder: the lock path probes five
// mutexes every 50 ms, and looking the user up and making the folders each time cost more than
// the locks themselves.
struct MutexFolder {
    std::mutex guard;
    std::string runtimeKey;
    std::string prefix; // "<folder>/<user>_"
};

MutexFolder& mutexFolder() {
    static MutexFolder* folder = new MutexFolder; // threads may still lock during exit
    return *folder;
}

std::string mutexPrefix(bool refresh) {
    MutexFolder& cache = mutexFolder();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string key = runtime ? runtime : "";
    key += '\n';
    key += std::to_string(::geteuid());
    std::lock_guard lock(cache.guard);
    if (refresh || key != cache.runtimeKey || cache.prefix.empty()) {
        cache.prefix.clear();
        const std::string base = ipcBasePath();
        const std::string user = userName();
        if (base.empty() || user.empty())
            return {};
        const std::string folder = base + "/mutex";
        if (!makePrivateFolder(folder))
            return {};
        cache.prefix = folder + "/" + encodeName(user + "_");
        cache.runtimeKey = key;
    }
    return cache.prefix;
}

UniqueFd openMutexFile(const std::string& name) {
    for (const bool refresh : {false, true}) {
        const std::string prefix = mutexPrefix(refresh);
        if (prefix.empty())
            return {};
        const std::string path = prefix + encodeName(name);
        // A new open file for every lock: flock conflicts between open files, even in one process.
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd || errno != ENOENT)
            return fd;
        // The folder went away under us: make it again once.
    }
    return {};
}

} // namespace

std::unique_ptr<NamedMutex> takeNamedMutex(const std::string& name, int timeoutMs,
                                           MutexRefusal* why) {
    MutexRefusal ignored;
    MutexRefusal& refusal = why ? *why : ignored;
    refusal = MutexRefusal::failed;
    UniqueFd file = openMutexFile(name);
    if (!file)
        return nullptr;
    const int fd = file.get();
    auto mutex = std::make_unique<FlockMutex>(std::move(file));

    if (timeoutMs < 0) {
        if (!tryLock(fd, true))
            return nullptr;
        refusal = MutexRefusal::none;
        return mutex;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (tryLock(fd, false)) {
            refusal = MutexRefusal::none;
            return mutex;
        }
        if (errno != EWOULDBLOCK)
            return nullptr;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            refusal = MutexRefusal::held;
            return nullptr;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, retryStep));
    }
}

} // namespace quillar::platform
