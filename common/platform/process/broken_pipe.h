// Holds SIGPIPE back in the calling thread while it writes to a peer that may have gone (a
// display, a dialog program): a write to a closed pipe or socket would otherwise end the
// process. A signal that arose is taken before the thread's mask is put back. Header-only, so
// that adapters, which link none of the platform libraries, use the same guard.
#pragma once

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>

namespace quillar::platform {

class BrokenPipeHeld {
  public:
    BrokenPipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t before;
        sigemptyset(&before);
        pthread_sigmask(SIG_BLOCK, &pipe_, &before);
        wasHeld_ = sigismember(&before, SIGPIPE) == 1;
    }
    ~BrokenPipeHeld() {
        if (wasHeld_)
            return;
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec noWait{};
            while (sigtimedwait(&pipe_, nullptr, &noWait) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_UNBLOCK, &pipe_, nullptr);
    }
    BrokenPipeHeld(const BrokenPipeHeld&) = delete;
    BrokenPipeHeld& operator=(const BrokenPipeHeld&) = delete;

  private:
    sigset_t pipe_{};
    bool wasHeld_ = false;
};

} // namespace quillar::platform
