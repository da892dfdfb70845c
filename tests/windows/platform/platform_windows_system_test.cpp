// Windows identification, the WMI hardware values, the local calendar with the zone's rules,
// the clock, and DLLs loaded with the libraries beside them.
#include <gtest/gtest.h>

#include <windows.h>

#include <objbase.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/files/folders.h"
#include "platform/process/shared_library.h"
#include "platform/system/clock.h"
#include "platform/system/local_time.h"
#include "platform/system/system_info.h"

using namespace quillar::platform;

namespace {

TEST(platformWindowsSystem, IdentifiesWindowsItsVersionAndWidth) {
    const OsVersion version = readOsVersion();
    EXPECT_TRUE(version.known);
    EXPECT_TRUE(version.windows);
    EXPECT_FALSE(version.linux);
    EXPECT_FALSE(version.distribution.empty());
    EXPECT_GE(version.majorVersion, 6u);
    EXPECT_GT(version.buildNumber, 0u);
    EXPECT_TRUE(version.productType >= 1 && version.productType <= 3) << version.productType;
    // A 64-bit program runs on a 64-bit system only.
    EXPECT_EQ(version.architecture, Architecture::bits64);
    EXPECT_TRUE(version.processorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                version.processorArchitecture == PROCESSOR_ARCHITECTURE_ARM64)
        << version.processorArchitecture;
}

TEST(platformWindowsSystem, HardwareIdsComeFromWmiAndStayTheSame) {
    const auto ids = readHardwareIds();
    ASSERT_TRUE(ids.has_value());
    const auto again = readHardwareIds();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(ids->systemUuid, again->systemUuid);
    EXPECT_EQ(ids->biosSerial, again->biosSerial);
    EXPECT_EQ(ids->boardProduct, again->boardProduct);
    EXPECT_EQ(ids->boardSerial, again->boardSerial);
    EXPECT_EQ(ids->processorId, again->processorId);
    // The processor's signature and features as sixteen hexadecimal digits.
    EXPECT_EQ(ids->processorId.size(), 16u) << ids->processorId;
    for (const char c : ids->processorId)
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << ids->processorId;
    // From a thread whose COM runs in the other mode as well.
    std::thread([&] {
        ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        const auto other = readHardwareIds();
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(other->processorId, ids->processorId);
        ::CoUninitialize();
    }).join();
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t daysOf(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

std::int64_t secondsOf(const LocalCalendar& c) {
    return daysOf(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) * 86400 +
           c.hour * 3600 + c.minute * 60 + c.second;
}

// The tests run with TZ=Europe/Berlin, which wine turns into the zone of the system; on Windows
// itself the machine's zone counts. Each moment's calendar, less its offset, is the moment.
TEST(platformWindowsSystem, LocalCalendarAppliesTheZonesRulesOfTheMoment) {
    const std::int64_t moments[] = {0,
                                    -1,
                                    -1000000000,
                                    1736935200 /* 2025-01-15 10:00 UTC */,
                                    1752573600 /* 2025-07-15 10:00 UTC */,
                                    4102444800 /* 2100 */,
                                    -11644473600 /* 1601 */,
                                    253402300799 /* 9999-12-31 23:59:59 */};
    for (const std::int64_t moment : moments) {
        SCOPED_TRACE(moment);
        LocalCalendar calendar{};
        ASSERT_TRUE(toLocalCalendar(moment, calendar));
        EXPECT_EQ(secondsOf(calendar) - calendar.offsetSeconds, moment);
        EXPECT_EQ(calendar.offsetSeconds % 900, 0);
    }
    LocalCalendar calendar{};
    EXPECT_FALSE(toLocalCalendar(-11644473601, calendar)) << "before 1601";

    // Where the zone keeps summer time, summer and winter differ by its daylight bias.
    TIME_ZONE_INFORMATION zone{};
    ASSERT_NE(::GetTimeZoneInformationForYear(2025, nullptr, &zone), FALSE);
    LocalCalendar winter{}, summer{};
    ASSERT_TRUE(toLocalCalendar(1736935200, winter));
    ASSERT_TRUE(toLocalCalendar(1752573600, summer));
    EXPECT_EQ(winter.offsetSeconds, -(zone.Bias + zone.StandardBias) * 60L);
    if (zone.StandardDate.wMonth != 0) {
        EXPECT_EQ(summer.offsetSeconds, -(zone.Bias + zone.DaylightBias) * 60L);
        EXPECT_NE(summer.offsetSeconds, winter.offsetSeconds);
    } else {
        EXPECT_EQ(summer.offsetSeconds, winter.offsetSeconds);
    }

    // The clock's local time is the same calendar, with the milliseconds.
    const auto moment =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1752573600045));
    LocalTime local{};
    ASSERT_TRUE(toLocalTime(moment, local));
    EXPECT_EQ(local.hour, summer.hour);
    EXPECT_EQ(local.millisecond, 45);
    EXPECT_LT(std::chrono::abs(now() - std::chrono::system_clock::now()), std::chrono::seconds(2));
}

// ---- DLLs ----

std::string pluginFolder() {
    return executePath() + "\\plugins";
}

// Windows looks for what a library needs beside the program unless the load says otherwise
// (wine's loader also looks beside the library, so there the plugin loads either way).
TEST(platformWindowsLibrary, LoadsAPluginWithTheLibrariesBesideIt) {
    std::string error;
    SharedLibrary plugin = SharedLibrary::open(pluginFolder() + "\\quillar_test_plugin.dll", error);
    ASSERT_TRUE(plugin) << error;
    using Answer = int (*)();
    const auto answer = reinterpret_cast<Answer>(plugin.symbol("quillarPluginAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(plugin.symbol("noSuchExport"), nullptr);

    // A second handle of the same file is the same module; the last close lets it go.
    SharedLibrary again = SharedLibrary::open(pluginFolder() + "/quillar_test_plugin.dll", error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again.symbol("quillarPluginAnswer"), plugin.symbol("quillarPluginAnswer"));
    SharedLibrary moved = std::move(again);
    EXPECT_FALSE(again);
    EXPECT_TRUE(moved.close(error)) << error;
    EXPECT_TRUE(plugin.close(error)) << error;
    EXPECT_EQ(::GetModuleHandleW(L"quillar_test_plugin.dll"), nullptr);
}

TEST(platformWindowsLibrary, TellsWhyALibraryDidNotLoad) {
    const std::filesystem::path text =
        std::filesystem::temp_directory_path() /
        ("quillar-not-a-library-" + std::to_string(::GetCurrentProcessId()) + ".dll");
    std::ofstream(text) << "text, not code\n";
    const std::string notALibrary = text.string();
    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"missing", pluginFolder() + "\\no-such-plugin.dll"},
        // Not beside the program, and never looked for in the working folder or on PATH.
        {"bare name of a library elsewhere", "quillar_test_plugin.dll"},
        {"not a library", notALibrary},
        {"invalid UTF-8", pluginFolder() + "\\\xFF.dll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const SharedLibrary library = SharedLibrary::open(c.path, error);
        EXPECT_FALSE(library);
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_GT(error.size(), c.path.size() + 2) << "the reason is missing";
    }
    std::filesystem::remove(text);
}

} // namespace
