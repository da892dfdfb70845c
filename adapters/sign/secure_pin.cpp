#include "secure_pin.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/secure_zero.h"

namespace quillar::sign {

namespace {

// One page: a lock covers whole pages and locks do not stack, so a page shared with other data
// would be unlocked by whichever owner went first.
std::size_t pageBytes() noexcept {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 && static_cast<std::size_t>(size) > SecurePin::capacity
               ? static_cast<std::size_t>(size)
               : 4096;
}

} // namespace

SecurePin::~SecurePin() {
    release();
}

SecurePin::SecurePin(SecurePin&& other) noexcept
    : page_(std::exchange(other.page_, nullptr)), size_(std::exchange(other.size_, 0)),
      tooLong_(std::exchange(other.tooLong_, false)), locked_(std::exchange(other.locked_, false)) {
}

SecurePin& SecurePin::operator=(SecurePin&& other) noexcept {
    if (this != &other) {
        release();
        page_ = std::exchange(other.page_, nullptr);
        size_ = std::exchange(other.size_, 0);
        tooLong_ = std::exchange(other.tooLong_, false);
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

const char* SecurePin::data() const noexcept {
    return page_ != nullptr ? page_ : "";
}

bool SecurePin::append(std::string_view bytes) noexcept {
    if (tooLong_ || bytes.size() > capacity - size_) {
        tooLong_ = true;
        return false;
    }
    if (bytes.empty())
        return true;
    if (page_ == nullptr) {
        const std::size_t size = pageBytes();
        void* page =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
            return false;
        // Each of these may be refused (limits, older kernels); the PIN is still held.
        locked_ = ::mlock(page, size) == 0;
        ::madvise(page, size, MADV_DONTDUMP);
#ifdef MADV_WIPEONFORK
        ::madvise(page, size, MADV_WIPEONFORK);
#endif
        page_ = static_cast<char*>(page);
    }
    std::memcpy(page_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    page_[size_] = '\0';
    return true;
}

void SecurePin::wipe() noexcept {
    if (page_ != nullptr)
        secureZero(page_, capacity + 1);
    size_ = 0;
    tooLong_ = false;
}

void SecurePin::release() noexcept {
    wipe();
    if (page_ != nullptr) {
        const std::size_t size = pageBytes();
        if (locked_)
            ::munlock(page_, size);
        ::munmap(page_, size);
    }
    page_ = nullptr;
    locked_ = false;
}

} // namespace quillar::sign
