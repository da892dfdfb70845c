// The system's cryptographic random generator.
#pragma once

#include <cstddef>

namespace quillar::platform {

// Fills the buffer completely; false when the generator cannot be reached.
bool systemRandom(void* buffer, std::size_t count) noexcept;

// Overwrites a buffer that held a secret with random bytes, or with zeros when the generator
// cannot be reached; the stores are never optimised away.
void wipeWithRandom(void* data, std::size_t size) noexcept;

} // namespace quillar::platform
