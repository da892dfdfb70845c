// Starting and joining the channel's two threads.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ipc/channel.h"
#include "log/log.h"
#include "platform/process/process.h"

namespace quillar {

namespace {

// Starts the window thread and the lock-path thread as a pair, passes the window's outcome between
// them, and joins them at the end. The thread list is shared under its own mutex.
constexpr auto settle = std::chrono::milliseconds(500);

std::mutex threadsMutex;
std::vector<std::thread> threads;

} // namespace

void ReceiverOutcome::tell(bool made) {
    {
        std::lock_guard lock(mutex_);
        made_ = made;
    }
    told_.notify_all();
}

bool ReceiverOutcome::windowMade() {
    std::unique_lock lock(mutex_);
    // The stop signal does not wake this condition variable, so the wait is cut into 50 ms steps
    // to notice a stop.
    while (!made_) {
        if (programStop().isSet())
            return false;
        told_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return *made_;
}

void startIPC(const char* channel) {
    if (channel == nullptr) {
        QUILLAR_LOG_NULL("inputChannel");
        return;
    }
    try {
        guardAllocation([&] {
            const std::string name = channel;
            {
                std::lock_guard lock(threadsMutex);
                // Shared ownership, because both threads go on using the outcome after this
                // function has returned.
                const auto outcome = std::make_shared<ReceiverOutcome>();
                threads.emplace_back([name, outcome] { ipcReceiverThread(name, *outcome); });
                threads.emplace_back(
                    [name, outcome] { ipcLockModeThread(name.c_str(), *outcome); });
            }
            logNormal("IPC mode: ", "Cross platform + Windows API mode");
            std::this_thread::sleep_for(settle);
        });
    } catch (const std::system_error& error) {
        logError("Start IPC thread: ", error.what());
        platform::endProcess(1);
    }
}

void stopIPC() {
    std::vector<std::thread> running;
    {
        std::lock_guard lock(threadsMutex);
        // Taken out under the lock but joined outside it; a second call finds an empty list.
        running.swap(threads);
    }
    // A hook may call this from an IPC thread, which cannot join itself and is detached instead.
    for (std::thread& thread : running)
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
        else if (thread.joinable())
            thread.detach();
}

} // namespace quillar
