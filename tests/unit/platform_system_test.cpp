// System identification, the random source and the replaceable clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <sys/stat.h>

#include "platform/crypto/random.h"
#include "platform/system/clock.h"
#include "platform/system/system_info.h"

using namespace quillar::platform;

namespace {

std::string firstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(platformSystem, OsVersionNamesTheDistributionAndWidth) {
#ifdef _WIN32
    GTEST_SKIP() << "identifies Linux (os-release); the Windows identification is tested in "
                    "tests/windows/platform";
#endif
    const OsVersion version = readOsVersion();
    EXPECT_TRUE(version.known);
    EXPECT_TRUE(version.linux);
    EXPECT_FALSE(version.distribution.empty());
    EXPECT_EQ(version.distribution.find('"'), std::string::npos);
#if defined(__x86_64__) || defined(__aarch64__)
    EXPECT_EQ(version.architecture, Architecture::bits64);
#endif
}

TEST(platformSystem, HardwareIdsAreTheSameForEveryAccount) {
#ifdef _WIN32
    GTEST_SKIP() << "reads /sys/class/dmi and /etc/machine-id; the Windows values come from WMI, "
                    "tested in tests/windows/platform";
#endif
    const auto ids = readHardwareIds();
    ASSERT_TRUE(ids.has_value());
    const auto again = readHardwareIds();
    ASSERT_TRUE(again.has_value());
    const std::string machineId = firstLine("/etc/machine-id");
    const struct {
        const std::string* value;
        const char* file;
    } dmi[] = {{&ids->systemUuid, "/sys/class/dmi/id/product_uuid"},
               {&ids->biosSerial, "/sys/class/dmi/id/product_serial"},
               {&ids->boardProduct, "/sys/class/dmi/id/board_name"},
               {&ids->boardSerial, "/sys/class/dmi/id/board_serial"}};
    for (const auto& entry : dmi) {
        struct stat info {};
        const bool everyone = ::stat(entry.file, &info) == 0 && (info.st_mode & S_IROTH);
        // What only root may read would make root's id differ from the users' ids.
        if (!everyone || firstLine(entry.file).empty())
            EXPECT_EQ(*entry.value, machineId) << entry.file;
        else
            EXPECT_EQ(*entry.value, firstLine(entry.file)) << entry.file;
    }
#if defined(__x86_64__)
    EXPECT_EQ(ids->processorId.size(), 16u);
#endif
    EXPECT_EQ(ids->processorId, again->processorId);
    EXPECT_EQ(ids->systemUuid, again->systemUuid);
}

TEST(platformSystem, RandomFillsTheWholeBuffer) {
    std::array<unsigned char, 4096> a{}, b{};
    ASSERT_TRUE(systemRandom(a.data(), a.size()));
    ASSERT_TRUE(systemRandom(b.data(), b.size()));
    EXPECT_NE(a, b);
    // A zero tail would betray a short read.
    EXPECT_NE(std::count(a.end() - 64, a.end(), 0), 64);
    EXPECT_TRUE(systemRandom(nullptr, 0));
}

std::chrono::system_clock::time_point fixedMoment() {
    std::tm calendar{};
    calendar.tm_year = 2025 - 1900;
    calendar.tm_mon = 5;
    calendar.tm_mday = 3;
    calendar.tm_hour = 14;
    calendar.tm_min = 21;
    calendar.tm_sec = 12;
    calendar.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&calendar)) +
           std::chrono::milliseconds(45);
}

TEST(platformSystem, ClockCanBeReplacedAndGivesLocalTimeWithMilliseconds) {
    setClockForTesting(&fixedMoment);
    LocalTime local{};
    ASSERT_TRUE(toLocalTime(now(), local));
    setClockForTesting(nullptr);
    EXPECT_EQ((std::array{local.year, local.month, local.day, local.hour, local.minute,
                          local.second, local.millisecond}),
              (std::array{2025, 6, 3, 14, 21, 12, 45}));
    EXPECT_LT(std::chrono::abs(now() - std::chrono::system_clock::now()), std::chrono::seconds(5));
}

} // namespace
