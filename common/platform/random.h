// The system's cryptographic random generator.
#pragma once

#include <cstddef>

namespace quillar::platform {

// Fills the buffer completely; false when the generator cannot be reached.
bool systemRandom(void* buffer, std::size_t count) noexcept;

} // namespace quillar::platform
