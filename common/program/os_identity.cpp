// Operating-system identification and the machine identifier.
#include "program/os_identity.h"

#include <array>
#include <new>
#include <string_view>
#include <utility>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "toolbox/encoding.h"

namespace quillar {

namespace {

constexpr std::pair<std::uint32_t, std::string_view> windowsNames[] = {
    {0x1, "WindowsXP"},           {0x2, "WindowsXPx64"},         {0x4, "WindowsServer2003"},
    {0x8, "WindowsHomeServer"},   {0x10, "WindowsServer2003R2"}, {0x20, "WindowsVista"},
    {0x40, "WindowsServer2008"},  {0x80, "WindowsServer2008R2"}, {0x100, "Windows7"},
    {0x200, "WindowsServer2012"}, {0x400, "Windows8"},           {0x800, "WindowsServer2012R2"},
    {0x1000, "Windows8.1"},       {0x2000, "WindowsServer2016"}, {0x4000, "Windows10"},
    {0x8000, "Windows11"},
};

// The name space is assembled at run time from four words, each stored big-endian.
boost::uuids::uuid nameSpace() {
    constexpr std::uint32_t words[] = {QUILLAR_MACHINE_ID_NAMESPACE};
    static_assert(std::size(words) == 4, "the machine-id name space needs four 32-bit words");
    boost::uuids::uuid id{};
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t b = 0; b < 4; ++b)
            id.data[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (24 - 8 * b));
    return id;
}

} // namespace

std::uint32_t windowsOsFlags(const platform::OsVersion& version) {
    constexpr unsigned workstation = 1;
    constexpr unsigned homeServerSuite = 0x8000;
    constexpr unsigned x64 = 9;
    constexpr unsigned itanium = 6;
    // Version 6.0 to 6.3: the workstation's bit and the server's.
    constexpr std::pair<std::uint32_t, std::uint32_t> version6[] = {
        {0x20, 0x40}, {0x100, 0x80}, {0x400, 0x200}, {0x1000, 0x800}};

    const bool isWorkstation = version.productType == workstation;
    const unsigned major = version.majorVersion;
    const unsigned minor = version.minorVersion;
    std::uint32_t bit = 0;
    if (major == 5 && minor == 1)
        bit = 0x1;
    else if (major == 5 && minor == 2)
        bit = isWorkstation && version.processorArchitecture == x64 ? 0x2
              : !version.serverR2                                   ? 0x4
              : (version.suiteMask & homeServerSuite) != 0          ? 0x8
                                                                    : 0x10;
    else if (major == 6 && minor < std::size(version6))
        bit = isWorkstation ? version6[minor].first : version6[minor].second;
    else if (major == 10 && minor == 0)
        bit = !isWorkstation ? 0x2000 : version.buildNumber < 22000 ? 0x4000 : 0x8000;
    if (bit == 0)
        return 0;
    const bool wide =
        version.processorArchitecture == x64 || version.processorArchitecture == itanium;
    return bit | (wide ? osFlag64Bit : osFlag32Bit);
}

std::uint32_t getOsFlags() {
    const platform::OsVersion version = platform::readOsVersion();
    if (!version.known)
        return 0;
    if (version.windows)
        return windowsOsFlags(version);
    if (!version.linux)
        return 0;
    const std::uint32_t width =
        version.architecture == platform::Architecture::bits64 ? osFlag64Bit : osFlag32Bit;
    return osFlagLinux | width;
}

std::string getOsName(std::uint32_t flags) {
    for (const auto& [bit, name] : windowsNames)
        if ((flags & bit) != 0)
            return std::string(name);
    if ((flags & osFlagLinux) != 0) {
        std::string distribution = platform::readOsVersion().distribution;
        return distribution.empty() ? "Linux" : distribution;
    }
    return "UnknowOS";
}

std::optional<std::string> makeMachineId(const platform::HardwareIds& ids) {
    try {
        const auto value = [](const std::string& text) { return trimmed(text, " \t\r\n"); };
        const std::string name =
            fmt::format("{}&{}&{}&{}&{}", value(ids.systemUuid), value(ids.biosSerial),
                        value(ids.boardProduct), value(ids.boardSerial), value(ids.processorId));
        const std::optional<std::u16string> wide = utf8ToWide(name.c_str());
        if (!wide)
            return std::nullopt;
        std::string bytes;
        bytes.reserve(wide->size() * 2);
        for (const char16_t unit : *wide) {
            bytes.push_back(static_cast<char>(unit & 0xFF));
            bytes.push_back(static_cast<char>(unit >> 8));
        }
        const boost::uuids::name_generator_sha1 generate(nameSpace());
        return boost::uuids::to_string(generate(bytes.data(), bytes.size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string machineIdNamespace() {
    return boost::uuids::to_string(nameSpace());
}

int getMachineId(std::string& output) {
    try {
        const std::optional<platform::HardwareIds> ids = platform::readHardwareIds();
        if (!ids)
            return machineIdFailed;
        std::optional<std::string> id = makeMachineId(*ids);
        if (!id)
            return machineIdFailed;
        output = std::move(*id);
        return 0;
    } catch (const std::exception&) {
        return machineIdFailed;
    }
}

} // namespace quillar
