// A PIN in memory of its own: one page per PIN, locked against swapping where the limits allow,
// kept out of core dumps and zeroed in a forked child, wiped whenever the PIN goes.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillar::sign {

class SecurePin {
  public:
    // The longest PIN held, in bytes; a longer one is refused, never reallocated.
    static constexpr std::size_t capacity = 256;

    SecurePin() noexcept = default;
    ~SecurePin();
    // The page moves along: the moved-from PIN holds no memory and no bytes, and is empty.
    SecurePin(SecurePin&& other) noexcept;
    SecurePin& operator=(SecurePin&& other) noexcept;
    SecurePin(const SecurePin&) = delete;
    SecurePin& operator=(const SecurePin&) = delete;

    // The PIN's bytes followed by a zero byte; never null (an empty PIN is "").
    const char* data() const noexcept;
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Appends the bytes whole, or nothing: false when the PIN would pass `capacity` (it is then
    // marked too long, and every later append is refused until wipe()) or when no page could be
    // had (not marked).
    bool append(std::string_view bytes) noexcept;
    // An append was refused for length since the last wipe.
    bool tooLong() const noexcept { return tooLong_; }
    // The page is locked in memory (false before the first append, or when mlock was refused).
    bool locked() const noexcept { return locked_; }

    // Zeros over every byte held; the PIN is empty and no longer too long, the page stays.
    void wipe() noexcept;

  private:
    void release() noexcept;

    char* page_ = nullptr;
    std::size_t size_ = 0;
    bool tooLong_ = false;
    bool locked_ = false;
};

} // namespace quillar::sign
