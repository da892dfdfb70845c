// Distribution name, machine width and the hardware values behind the machine identifier.
#include "platform/system/system_info.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "base/ascii.h"

namespace quillar::platform {
namespace {

// Describes the running system from os-release and uname, and gathers five hardware values from
// the DMI files and the processor. A reader that finds nothing returns an empty string, and the
// callers choose the substitute: NAME and then "Linux" for the distribution, the machine id for a
// hardware value. Nothing is cached, so each call reads its sources again.
std::string trimmedLine(std::string_view text) {
    return std::string(trimmed(text, " \t\r\n"));
}

std::string unquoted(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

// The first file that opens decides: a key missing there gives an empty string, and the second
// file is not tried. The match is anchored at the line's start, so NAME does not pick up
// PRETTY_NAME=.
std::string osReleaseValue(const std::string& key) {
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        if (!in)
            continue;
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key + "=", 0) == 0)
                return trimmedLine(unquoted(trimmedLine(line.substr(key.size() + 1))));
        return {};
    }
    return {};
}

Architecture widthOf(const std::string& machine) {
    for (const char* wide : {"x86_64", "aarch64", "ppc64le", "s390x", "riscv64"})
        if (machine == wide)
            return Architecture::bits64;
    // Matches i386 to i686 by the "86" at index 2.
    if ((machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) ||
        machine.rfind("arm", 0) == 0)
        return Architecture::bits32;
    return Architecture::unknown;
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return trimmedLine(text.str());
}

// Values that only root may read would give root and the users different ids; such values
// (and missing ones) give way to the machine id.
std::string worldReadable(const std::string& path) {
    struct stat info {};
    // The mode bit is tested because merely opening the file would succeed for root even at mode
    // 0400.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !(info.st_mode & S_IROTH))
        return {};
    return readWhole(path);
}

std::string processorId() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        std::array<char, 17> text{};
        // EDX comes before EAX: edx 0xBFEBFBFF and eax 0x000906EA give "BFEBFBFF000906EA", 16
        // digits plus the terminator in 17 chars.
        std::snprintf(text.data(), text.size(), "%08X%08X", edx, eax);
        return text.data();
    }
    return {};
#else
    std::ifstream in("/proc/cpuinfo");
    std::string line, firstCpu;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = trimmedLine(line.substr(0, colon));
        const std::string value = trimmedLine(line.substr(colon + 1));
        // A Serial line wins wherever it stands; the first non-empty cpu value is held back until
        // the input ends.
        if (key == "Serial" && !value.empty())
            return value;
        if (key == "cpu" && firstCpu.empty())
            firstCpu = value;
    }
    return firstCpu;
#endif
}

} // namespace

OsVersion readOsVersion() {
    OsVersion version;
    version.linux = true;
    version.distribution = osReleaseValue("PRETTY_NAME");
    if (version.distribution.empty())
        version.distribution = osReleaseValue("NAME");
    if (version.distribution.empty())
        version.distribution = "Linux";
    struct utsname system {};
    if (::uname(&system) == 0) {
        version.known = true;
        version.architecture = widthOf(system.machine);
    }
    return version;
}

std::optional<HardwareIds> readHardwareIds() {
    const std::string machineId = readWhole("/etc/machine-id");
    const std::string dmi = "/sys/class/dmi/id/";
    bool anyHardware = false;
    // Substitutes per value, so several fields may hold the same machine id.
    const auto pick = [&](std::string value) {
        if (value.empty())
            return machineId;
        anyHardware = true;
        return value;
    };
    HardwareIds ids;
    ids.systemUuid = pick(worldReadable(dmi + "product_uuid"));
    ids.biosSerial = pick(worldReadable(dmi + "product_serial"));
    ids.boardProduct = pick(worldReadable(dmi + "board_name"));
    ids.boardSerial = pick(worldReadable(dmi + "board_serial"));
    ids.processorId = pick(processorId());
    // Must follow all five picks, which set the flag. With some hardware value but no machine id,
    // the missing fields stay empty.
    if (!anyHardware && machineId.empty())
        return std::nullopt;
    return ids;
}

} // namespace quillar::platform
