// Overwriting a secret with zeros so that the stores survive optimisation.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace quillar {

// Writes zeros over the bytes. A plain memset of memory that is released right after may be
// dropped by the optimiser as a dead store; these stores are kept.
inline void secureZero(void* data, std::size_t size) noexcept {
    if (data == nullptr || size == 0)
        return;
#if defined(__GNUC__) || defined(__clang__)
    std::memset(data, 0, size);
    // The memory counts as read by an opaque statement, so the stores above must happen.
    __asm__ __volatile__("" : : "r"(data) : "memory");
#else
    auto* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = 0;
#endif
}

// The text's characters (its length, not its capacity).
inline void secureZero(std::string& text) noexcept {
    secureZero(text.data(), text.size());
}

} // namespace quillar
