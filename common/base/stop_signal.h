// A program's stop flag with its interruptible wait, shared by every background loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillar {

class StopSignal {
  public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }
    bool isSet() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    // Waits up to the given time; true when the flag was set (now or during the wait).
    bool waitFor(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return stopped_; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopped_ = false;
};

} // namespace quillar
