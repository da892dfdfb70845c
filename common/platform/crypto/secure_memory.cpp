// What secret memory says the same way on every system.
#include "platform/crypto/secure_memory.h"

#include "platform/crypto/random.h"

namespace quillar::platform {

// Keeps the system-independent side of secret memory: a block records a mapping made elsewhere,
// and read statuses become fixed texts.
SecureBlock::SecureBlock(char* data, std::size_t size, bool locked) noexcept
    : data_(data), size_(size), locked_(locked) {}

void SecureBlock::wipe() noexcept {
    // Afterwards the block holds random bytes with no sure ending zero, so it can't be read as
    // text.
    wipeWithRandom(data_, size_);
}

const char* privateReadText(PrivateReadStatus status) noexcept {
    switch (status) {
    case PrivateReadStatus::ok:
        return "ok";
    case PrivateReadStatus::missing:
        return "missing";
    case PrivateReadStatus::notRegular:
        return "not a regular file";
    case PrivateReadStatus::notOwner:
        return "not owned by this user";
    case PrivateReadStatus::openToOthers:
        return "readable or writable by others";
    case PrivateReadStatus::tooLarge:
        return "too large";
    case PrivateReadStatus::failed:
        return "unreadable";
    }
    // Reached only by a value outside the enumerators; without it, such a value would run off the
    // function's end.
    return "unreadable";
}

} // namespace quillar::platform
