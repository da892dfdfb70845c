// Random bytes from the system's preferred generator (BCryptGenRandom).
#include "platform/crypto/random.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

namespace quillar::platform {

bool systemRandom(void* buffer, std::size_t count) noexcept {
    auto* out = static_cast<unsigned char*>(buffer);
    // One call takes at most a ULONG's worth of bytes.
    constexpr std::size_t largestCall = 0x40000000;
    for (std::size_t done = 0; done < count;) {
        const std::size_t step = std::min(count - done, largestCall);
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out + done, static_cast<ULONG>(step),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        done += step;
    }
    return true;
}

void wipeWithRandom(void* data, std::size_t size) noexcept {
    if (data == nullptr || size == 0)
        return;
    if (!systemRandom(data, size)) {
        ::SecureZeroMemory(data, size);
        return;
    }
    // Keeps the random stores: the buffer is usually released right after.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

} // namespace quillar::platform
