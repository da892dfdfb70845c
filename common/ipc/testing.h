// Test support: the build's shared secret, so tests can show it never leaves the hash input.
#pragma once

#include <string_view>

namespace quillar {

std::string_view ipcSecretForTesting();

} // namespace quillar
