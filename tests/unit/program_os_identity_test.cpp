// Operating-system flags and names, and the machine identifier.
#include <gtest/gtest.h>

#include <regex>

#include "program/os_identity.h"

namespace quillar {
namespace {

// The flag word is taken apart into a width part and a system part, and each must hold exactly one
// bit. getOsName is then given the same word, so flags and name are checked as a pair on the
// machine that runs the test.
TEST(toolboxOsIdentity, thisMachineIsKnownWithOneVersionBitAndOneWidthBit) {
    const std::uint32_t flags = getOsFlags();
#ifdef _WIN32
    // One of the table's Windows versions (wine passes for one as well).
    const platform::OsVersion version = platform::readOsVersion();
    ASSERT_TRUE(version.windows);
    // Zero is the answer for a version outside the table, so the message prints the numbers that
    // found no row.
    ASSERT_NE(flags, 0u) << version.majorVersion << "." << version.minorVersion << "."
                         << version.buildNumber << " type " << version.productType;
    const std::uint32_t width = flags & (osFlag32Bit | osFlag64Bit);
    // A 64-bit program runs on a 64-bit system only.
    EXPECT_TRUE(width == osFlag64Bit || (sizeof(void*) == 4 && width == osFlag32Bit))
        << std::hex << flags;
    const std::uint32_t versionBit = flags & ~width;
    // Clearing the lowest set bit leaves zero only when a single bit was set: 0x4000 & 0x3fff is
    // 0, while 0x5000 & 0x4fff leaves 0x4000. Zero would pass that step too and is ruled out
    // separately. 0x8000 is the highest version bit.
    EXPECT_TRUE(versionBit != 0 && versionBit <= 0x8000 && (versionBit & (versionBit - 1)) == 0)
        << std::hex << flags;
    // Ties the live answer to the function that the table of releases below checks row by row.
    EXPECT_EQ(flags, windowsOsFlags(version));
    // regex_match must cover the whole name, so "UnknowOS" fails; the dot is needed for
    // "Windows8.1".
    EXPECT_TRUE(std::regex_match(getOsName(flags), std::regex("Windows[0-9A-Za-z.]+")))
        << getOsName(flags);
#else
    ASSERT_NE(flags, 0u);
    EXPECT_EQ(flags & osFlagLinux, osFlagLinux);
    const std::uint32_t width = flags & (osFlag32Bit | osFlag64Bit);
    EXPECT_TRUE(width == osFlag32Bit || width == osFlag64Bit);
    // No Windows version bit may be mixed in, since getOsName would then have two systems to
    // choose from.
    EXPECT_EQ(flags & ~(osFlagLinux | osFlag32Bit | osFlag64Bit), 0u);
    // The width expected here is that of the program's own pointers, so a 32-bit build must report
    // osFlag32Bit on a 64-bit kernel too.
    EXPECT_EQ(width, sizeof(void*) == 8 ? osFlag64Bit : osFlag32Bit);

    const std::string name = getOsName(flags);
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, "UnknowOS");
    // On Linux the name is the distribution's, not an entry of the Windows table.
    EXPECT_EQ(name, platform::readOsVersion().distribution);
#endif
}

// What each Windows release reports, its flags and their name.
TEST(toolboxOsIdentity, windowsVersionsGiveTheirBitAndWidth) {
    constexpr unsigned workstation = 1, domainController = 2, server = 3;
    constexpr unsigned x86 = 0, itanium = 6, x64 = 9, arm64 = 12;
    struct Case {
        unsigned major, minor, build, type, suite;
        bool serverR2;
        unsigned architecture;
        std::uint32_t flags;
        const char* name;
    };
    // Equal version numbers are told apart by the other fields. 6.1 gives 0x80 for a server and
    // 0x100 for a workstation; a domain controller counts as a server. In 5.2, suite 0x8000 gives
    // 0x8 even with serverR2 set. In 10.0 workstations the build decides: 21999 gives 0x4000,
    // 22000 gives 0x8000. An unrecognised version gets no width bit either, so its flags are 0.
    const Case cases[] = {
        {5, 1, 2600, workstation, 0, false, x86, 0x1 | osFlag32Bit, "WindowsXP"},
        {5, 2, 3790, workstation, 0, false, x64, 0x2 | osFlag64Bit, "WindowsXPx64"},
        {5, 2, 3790, server, 0, false, x64, 0x4 | osFlag64Bit, "WindowsServer2003"},
        {5, 2, 3790, server, 0, false, itanium, 0x4 | osFlag64Bit, "WindowsServer2003"},
        {5, 2, 3790, server, 0x8000, true, x86, 0x8 | osFlag32Bit, "WindowsHomeServer"},
        {5, 2, 3790, server, 0x10, true, x64, 0x10 | osFlag64Bit, "WindowsServer2003R2"},
        {6, 0, 6002, workstation, 0, false, x86, 0x20 | osFlag32Bit, "WindowsVista"},
        {6, 0, 6003, server, 0, false, x64, 0x40 | osFlag64Bit, "WindowsServer2008"},
        {6, 1, 7601, server, 0, false, x64, 0x80 | osFlag64Bit, "WindowsServer2008R2"},
        {6, 1, 7601, workstation, 0x100, false, x64, 0x100 | osFlag64Bit, "Windows7"},
        {6, 2, 9200, domainController, 0, false, x64, 0x200 | osFlag64Bit, "WindowsServer2012"},
        {6, 2, 9200, workstation, 0, false, x86, 0x400 | osFlag32Bit, "Windows8"},
        {6, 3, 9600, server, 0, false, x64, 0x800 | osFlag64Bit, "WindowsServer2012R2"},
        {6, 3, 9600, workstation, 0, false, x64, 0x1000 | osFlag64Bit, "Windows8.1"},
        {10, 0, 20348, server, 0, false, x64, 0x2000 | osFlag64Bit, "WindowsServer2016"},
        {10, 0, 19045, workstation, 0x100, false, x86, 0x4000 | osFlag32Bit, "Windows10"},
        {10, 0, 21999, workstation, 0, false, x64, 0x4000 | osFlag64Bit, "Windows10"},
        {10, 0, 22000, workstation, 0, false, x64, 0x8000 | osFlag64Bit, "Windows11"},
        // An ARM processor counts as 32-bit; versions outside the table are not recognised.
        {10, 0, 26100, workstation, 0, false, arm64, 0x8000 | osFlag32Bit, "Windows11"},
        {5, 0, 2195, workstation, 0, false, x86, 0, "UnknowOS"},
        {6, 4, 9841, workstation, 0, false, x64, 0, "UnknowOS"},
        {10, 1, 0, workstation, 0, false, x64, 0, "UnknowOS"},
        {11, 0, 30000, workstation, 0, false, x64, 0, "UnknowOS"},
    };
    for (const Case& c : cases) {
        // A new record for each row, filled by hand, keeps values of the row before out and lets
        // the Windows table be checked on Linux as well.
        platform::OsVersion version;
        version.known = version.windows = true;
        version.majorVersion = c.major;
        version.minorVersion = c.minor;
        version.buildNumber = c.build;
        version.productType = c.type;
        version.suiteMask = c.suite;
        version.serverR2 = c.serverR2;
        version.processorArchitecture = c.architecture;
        const std::uint32_t flags = windowsOsFlags(version);
        EXPECT_EQ(flags, c.flags) << c.name << " " << c.major << "." << c.minor << "." << c.build;
        EXPECT_EQ(getOsName(flags), c.name) << std::hex << flags;
    }
}

// The width bits play no part in the name: 0x1 alone is enough for "WindowsXP", while width bits
// without a version bit give "UnknowOS".
TEST(toolboxOsIdentity, namesFollowTheTableOrder) {
    struct Case {
        std::uint32_t flags;
        const char* name;
    };
    const Case cases[] = {
        {0x8000 | osFlag64Bit, "Windows11"},
        {0x4000 | osFlag32Bit, "Windows10"},
        {0x1, "WindowsXP"},
        {0x1000 | 0x4000, "Windows8.1"}, // the first bit in table order wins
        {0x2000, "WindowsServer2016"},
        {0, "UnknowOS"},
        {osFlag64Bit, "UnknowOS"},
        {osFlag32Bit | osFlag64Bit, "UnknowOS"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getOsName(c.flags), c.name) << std::hex << c.flags;
}

TEST(toolboxOsIdentity, machineIdIsAStableVersionFiveUuid) {
    std::string first;
    ASSERT_EQ(getMachineId(first), 0);
    // A regular expression of the standard library: GoogleTest's own has no brackets on Windows.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // The third group starts with the version, 5, and the fourth with 8, 9, a or b, the digits
    // whose top two bits are the variant's 10.
    EXPECT_TRUE(std::regex_match(first, uuid)) << first;
    // The text already in the string must be replaced; an id appended to it would differ from the
    // first.
    std::string second = "left over";
    ASSERT_EQ(getMachineId(second), 0);
    EXPECT_EQ(second, first);
}

TEST(toolboxOsIdentity, knownValuesGiveTheKnownIdAndBlanksDoNotCount) {
    // The name space is hashed together with the text, so the ids written out below hold for this
    // one only.
    if (machineIdNamespace() != "6b3f29d4-a17c-4e05-8e2d-9b61c45f0a37")
        GTEST_SKIP() << "this build has its own machine-id name space";
    // The values stand in the order in which they are joined, so moving a field of HardwareIds
    // would change the id.
    const platform::HardwareIds ids{"4C4C4544-0042", "SER123", "Board X", "BS-77",
                                    "BFEBFBFF000906EA"};
    // SHA-1 name-based UUID of the UTF-16LE text "4C4C4544-0042&SER123&Board
    // X&BS-77&BFEBFBFF000906EA".
    EXPECT_EQ(makeMachineId(ids), "91c0754e-9168-5b53-9e51-76d0ac1a41bf");

    // Blanks and tabs are dropped at the ends of a value only; the one inside "Board X" stays part
    // of the hashed text.
    platform::HardwareIds padded = ids;
    padded.boardSerial = "  BS-77   ";
    padded.systemUuid = "\t4C4C4544-0042 ";
    EXPECT_EQ(makeMachineId(padded), "91c0754e-9168-5b53-9e51-76d0ac1a41bf");

    // A character outside ASCII takes its UTF-16 form, not its UTF-8 bytes.
    EXPECT_EQ(makeMachineId({"a", "b", "c", "d", "\xc3\xa9"}),
              "8ec6ecba-8f0e-5bd3-bb43-0fb695ebc95f");

    // Only the last digit of the last value differs, which shows that the text is hashed to its
    // end.
    platform::HardwareIds other = ids;
    other.processorId = "BFEBFBFF000906EB";
    EXPECT_NE(makeMachineId(other), makeMachineId(ids));
    // The byte 0xff occurs nowhere in valid UTF-8 and so has no UTF-16 form; the result is no id
    // at all, not one made from the remaining values.
    EXPECT_EQ(makeMachineId({"a", "b", "c", "d", "\xff"}), std::nullopt);
}

} // namespace
} // namespace quillar
