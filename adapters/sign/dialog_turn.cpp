#include "dialog_turn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/product.h"

namespace quillar::sign {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* lockName = "dialog.lock";

std::string systemError(int code) {
    return std::generic_category().message(code);
}

// A folder the user alone may use: no symbolic link, a folder of the user, mode 0700. `name` is
// opened relative to `parent`; `path` names it in the problem. Its descriptor, or none with the
// problem.
UniqueFd openPrivateFolder(int parent, const char* name, const std::string& path,
                           std::string& problem) {
    UniqueFd folder(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        const int error = errno;
        problem = "the folder " + path +
                  (error == ELOOP || error == ENOTDIR ? std::string(" is not a folder (a link?)")
                                                      : " cannot be opened: " + systemError(error));
        return {};
    }
    struct stat status {};
    if (fstat(folder.get(), &status) != 0) {
        problem = "the folder " + path + " cannot be examined: " + systemError(errno);
        return {};
    }
    if (status.st_uid != geteuid()) {
        problem = "the folder " + path + " belongs to another user";
        return {};
    }
    if ((status.st_mode & 07777) != 0700) {
        problem = "the folder " + path + " is not private (mode 0700)";
        return {};
    }
    return folder;
}

// <runtime>/KORVENTAQuillar/dialog.lock, opened (made when missing) for one turn.
UniqueFd openLockFile(std::string& problem) {
    std::string runtime;
    if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set != nullptr && *set != '\0') {
        runtime = set;
        while (runtime.size() > 1 && runtime.back() == '/')
            runtime.pop_back();
    } else {
        runtime = "/tmp/" + std::string(productName) + "-" + std::to_string(geteuid());
        if (mkdir(runtime.c_str(), 0700) != 0 && errno != EEXIST) {
            problem = "the folder " + runtime + " cannot be made: " + systemError(errno);
            return {};
        }
    }
    const UniqueFd runtimeFolder = openPrivateFolder(AT_FDCWD, runtime.c_str(), runtime, problem);
    if (!runtimeFolder)
        return {};
    const std::string product = runtime + "/" + productName;
    if (mkdirat(runtimeFolder.get(), productName, 0700) != 0 && errno != EEXIST) {
        problem = "the folder " + product + " cannot be made: " + systemError(errno);
        return {};
    }
    const UniqueFd productFolder =
        openPrivateFolder(runtimeFolder.get(), productName, product, problem);
    if (!productFolder)
        return {};
    const std::string path = product + "/" + lockName;
    UniqueFd lock(openat(productFolder.get(), lockName,
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (!lock) {
        const int error = errno;
        problem = "the dialog lock " + path +
                  (error == ELOOP ? std::string(" is a symbolic link")
                                  : " cannot be opened: " + systemError(error));
        return {};
    }
    struct stat status {};
    if (fstat(lock.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        problem = "the dialog lock " + path + " is not a regular file of the user";
        return {};
    }
    return lock;
}

} // namespace

DialogTurn::DialogTurn(std::chrono::milliseconds wait) {
    UniqueFd lock = openLockFile(problem_);
    if (!lock)
        return;
    const auto until = Clock::now() + wait;
    for (;;) {
        if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            problem_ = "the dialog lock cannot be taken: " + systemError(errno);
            return;
        }
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) {
            state_ = State::notInTime;
            return;
        }
        std::this_thread::sleep_for(left < dialogTurnPoll ? left : Clock::duration(dialogTurnPoll));
    }
    lock_ = std::move(lock);
    state_ = State::held;
}

} // namespace quillar::sign
