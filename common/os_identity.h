// Operating-system flags and names, and the machine identifier.
#pragma once

#include <cstdint>
#include <string>

namespace quillar {

inline constexpr std::uint32_t osFlagLinux = 0x10000;
inline constexpr std::uint32_t osFlag32Bit = 0x100000;
inline constexpr std::uint32_t osFlag64Bit = 0x200000;
inline constexpr int machineIdFailed = 5001;

std::uint32_t getOsFlags();
std::string getOsName(std::uint32_t flags);
int getMachineId(std::string& output);

} // namespace quillar
