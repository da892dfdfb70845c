// Operating-system flags and names, and the machine identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/system/system_info.h"

namespace quillar {

inline constexpr std::uint32_t osFlagLinux = 0x10000;
inline constexpr std::uint32_t osFlag32Bit = 0x100000;
inline constexpr std::uint32_t osFlag64Bit = 0x200000;
inline constexpr int machineIdFailed = 5001;

// One version bit and one width bit of the running system; 0 when it is not recognised.
std::uint32_t getOsFlags();
// The flags of a Windows version as readOsVersion gives it: one version bit (from the version
// numbers, the product type, the suite mask and the R2 metric) and the width bit (64-bit for an
// x64 or Itanium processor); 0 when the version is not one of the table's.
std::uint32_t windowsOsFlags(const platform::OsVersion& version);
// Name of the first version bit found in table order; "UnknowOS" without one.
std::string getOsName(std::uint32_t flags);

// 0 with the machine's identifier in output, or 5001 with output untouched.
int getMachineId(std::string& output);

// The identifier of these hardware values (blanks around each value do not count): the
// version-5 UUID of the name "v1&v2&v3&v4&v5" in UTF-16LE under the build's name space.
std::optional<std::string> makeMachineId(const platform::HardwareIds& ids);
// Text form of the build's name space of machine identifiers.
std::string machineIdNamespace();

} // namespace quillar
