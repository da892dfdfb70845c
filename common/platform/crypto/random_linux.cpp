// Random bytes from the kernel's generator.
#include "platform/crypto/random.h"

#include <cerrno>
#include <sys/random.h>

#include "base/secure_zero.h"

namespace quillar::platform {

bool systemRandom(void* buffer, std::size_t count) noexcept {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        // Large requests may come back short; a signal may interrupt the wait for entropy.
        const ssize_t got = ::getrandom(out + done, count - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

void wipeWithRandom(void* data, std::size_t size) noexcept {
    if (data == nullptr || size == 0)
        return;
    if (!systemRandom(data, size)) {
        secureZero(data, size);
        return;
    }
    // Keeps the random stores: the buffer is usually released right after.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

} // namespace quillar::platform
