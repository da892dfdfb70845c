// Operating-system flags and names, and the machine identifier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program/os_identity.h"

namespace quillar {
namespace {

using ::testing::MatchesRegex;

TEST(toolboxOsIdentity, thisMachineIsALinuxSystemWithOneWidthBit) {
    const std::uint32_t flags = getOsFlags();
    ASSERT_NE(flags, 0u);
    EXPECT_EQ(flags & osFlagLinux, osFlagLinux);
    const std::uint32_t width = flags & (osFlag32Bit | osFlag64Bit);
    EXPECT_TRUE(width == osFlag32Bit || width == osFlag64Bit);
    EXPECT_EQ(flags & ~(osFlagLinux | osFlag32Bit | osFlag64Bit), 0u);
    EXPECT_EQ(width, sizeof(void*) == 8 ? osFlag64Bit : osFlag32Bit);

    const std::string name = getOsName(flags);
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, "UnknowOS");
    EXPECT_EQ(name, platform::readOsVersion().distribution);
}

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
    EXPECT_THAT(
        first, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    std::string second = "left over";
    ASSERT_EQ(getMachineId(second), 0);
    EXPECT_EQ(second, first);
}

TEST(toolboxOsIdentity, knownValuesGiveTheKnownIdAndBlanksDoNotCount) {
    if (machineIdNamespace() != "6b3f29d4-a17c-4e05-8e2d-9b61c45f0a37")
        GTEST_SKIP() << "this build has its own machine-id name space";
    const platform::HardwareIds ids{"4C4C4544-0042", "SER123", "Board X", "BS-77",
                                    "BFEBFBFF000906EA"};
    // SHA-1 name-based UUID of the UTF-16LE text "4C4C4544-0042&SER123&Board
    // X&BS-77&BFEBFBFF000906EA".
    EXPECT_EQ(makeMachineId(ids), "91c0754e-9168-5b53-9e51-76d0ac1a41bf");

    platform::HardwareIds padded = ids;
    padded.boardSerial = "  BS-77   ";
    padded.systemUuid = "\t4C4C4544-0042 ";
    EXPECT_EQ(makeMachineId(padded), "91c0754e-9168-5b53-9e51-76d0ac1a41bf");

    // A character outside ASCII takes its UTF-16 form, not its UTF-8 bytes.
    EXPECT_EQ(makeMachineId({"a", "b", "c", "d", "\xc3\xa9"}),
              "8ec6ecba-8f0e-5bd3-bb43-0fb695ebc95f");

    platform::HardwareIds other = ids;
    other.processorId = "BFEBFBFF000906EB";
    EXPECT_NE(makeMachineId(other), makeMachineId(ids));
    EXPECT_EQ(makeMachineId({"a", "b", "c", "d", "\xff"}), std::nullopt);
}

} // namespace
} // namespace quillar
