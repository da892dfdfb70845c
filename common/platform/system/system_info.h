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

    // On Windows (windows true; all of these stay zero elsewhere) distribution holds the
    // registry's product name ("Windows 10 Pro"; "Windows" if none), and these hold what the
    // system's version tells: the version numbers (of the product version of the system's
    // kernel32.dll when it has one, else of the version API), the product type (1 a
    // workstation, 2 a domain controller, 3 a server), the suite mask, whether it is a "Server
    // R2" release (system metric 89), and the processor architecture as GetNativeSystemInfo
    // gives it (9 x64, 6 Itanium, 12 ARM64, 0 x86, ...).
    bool windows = false;
    unsigned majorVersion = 0, minorVersion = 0, buildNumber = 0;
    unsigned productType = 0;
    unsigned suiteMask = 0;
    bool serverR2 = false;
    unsigned processorArchitecture = 0;
};

OsVersion readOsVersion();

// The five values behind the machine identifier, in this order: system UUID, BIOS serial
// number, board product, board serial number, processor id. Each comes from the hardware
// description where every user may read it, else from /etc/machine-id, so that every account
// of the machine gets the same values. Nothing when no value can be had at all.
// On Windows they are the WMI properties Win32_ComputerSystemProduct.UUID,
// Win32_BIOS.SerialNumber, Win32_BaseBoard.Product, Win32_BaseBoard.SerialNumber and
// Win32_Processor.ProcessorId of the first object of each class, as WMI gives them (a null
// value is empty); nothing when WMI cannot be reached, a class has no object or a value is
// not a text.
struct HardwareIds {
    std::string systemUuid, biosSerial, boardProduct, boardSerial, processorId;
};
std::optional<HardwareIds> readHardwareIds();

} // namespace quillar::platform
