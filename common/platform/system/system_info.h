// Operating-system identification and the hardware values behind the machine identifier.
#pragma once

#include <optional>
#include <string>

namespace quillar::platform {

enum class Architecture { bits32, bits64, unknown };

struct OsVersion {
    bool known = false; // false: the running system could not be identified
    bool linux = false; // a Linux system (the distribution name is in distribution)
    Architecture architecture = Architecture::unknown;
    std::string distribution; // PRETTY_NAME (else NAME) of /etc/os-release; "Linux" if none
};

OsVersion readOsVersion();

// The five values behind the machine identifier, in this order: system UUID, BIOS serial
// number, board product, board serial number, processor id. Each comes from the hardware
// description where every user may read it, else from /etc/machine-id, so that every account
// of the machine gets the same values. Nothing when no value can be had at all.
struct HardwareIds {
    std::string systemUuid, biosSerial, boardProduct, boardSerial, processorId;
};
std::optional<HardwareIds> readHardwareIds();

} // namespace quillar::platform
