// SIGTERM and SIGINT: the handler writes one byte to a pipe (all a handler may safely do), a
// thread reads it and calls the program's end. Child processes inherit no blocked signal.
#include "platform/process/termination_signal.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace quillar::platform {
namespace {

int wakeWrite = -1;

extern "C" void onTerminationSignal(int /*number*/) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite, &byte, 1);
    errno = saved;
}

} // namespace

bool handleTerminationRequests(void (*onRequest)()) {
    if (onRequest == nullptr || wakeWrite != -1)
        return false;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // The reading end blocks; the handler's end never does.
    ::fcntl(ends[0], F_SETFL, 0);
    wakeWrite = ends[1];
    try {
        std::thread([reader = ends[0], onRequest] {
            char byte = 0;
            ssize_t got = 0;
            do
                got = ::read(reader, &byte, 1);
            while (got < 0 && errno == EINTR);
            if (got == 1)
                onRequest();
        }).detach();
    } catch (const std::system_error&) {
        ::close(ends[0]);
        ::close(ends[1]);
        wakeWrite = -1;
        return false;
    }
    struct sigaction action {};
    action.sa_handler = &onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 &&
           ::sigaction(SIGINT, &action, nullptr) == 0;
}

} // namespace quillar::platform
