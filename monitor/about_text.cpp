// The About box's text: the installed components, the certificate's dates and the placeholders.
#include "about_text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include "log/log.h"
#include "platform/files/files.h"
#include "platform/system/codepage.h"
#include "platform/system/local_time.h"

namespace quillar::monitor {

namespace fs = std::filesystem;

namespace {

// certdate.txt holds two short numbers; a larger file is read no further than this.
constexpr std::size_t certFileRoom = 4096;

// The dates shown are kept within years 1 to 9999 of the local calendar, so that every text has
// the same form; these are those years' ends in UTC, the zone's offset moves them to local.
constexpr std::int64_t firstShownSecond = -62135596800; // 0001-01-01 00:00:00 UTC
constexpr std::int64_t lastShownSecond = 253402300799;  // 9999-12-31 23:59:59 UTC

std::string readComponentFile(const std::string& path) {
    return platform::big5ToUtf8(
        platform::readFileStart(path, componentFileRoom, true).value_or(std::string()));
}

// Adds the component whose display-name file is at displayPath; false once the list is full.
bool addComponent(std::string& list, const std::string& displayPath,
                  const std::string& textVersion) {
    std::string versionPath = displayPath;
    const std::string_view display = displayNameSuffix;
    versionPath.replace(versionPath.rfind(display), display.size(), versionSuffix);
    const std::string line =
        readComponentFile(displayPath) + " " + textVersion + readComponentFile(versionPath) + " \n";
    if (list.size() + line.size() > componentListRoom)
        return false;
    list += line;
    return true;
}

// The next line of the text from at, without its LF or CR LF; at moves past it.
std::string nextLine(std::string_view text, std::size_t& at) {
    if (at >= text.size())
        return {};
    std::size_t end = text.find('\n', at);
    const bool ended = end != std::string_view::npos;
    if (!ended)
        end = text.size();
    std::size_t cut = end;
    if (ended && cut > at && text[cut - 1] == '\r')
        --cut;
    std::string line(text.substr(at, cut - at));
    at = ended ? end + 1 : end;
    return line;
}

// The text's number as strtoll reads it in base 10, held at the ends of int64 when larger.
std::int64_t readSeconds(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r')))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    // Counted as a negative number, whose range is the larger one.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const int digit = text[at] - '0';
        if (value < (lowest + digit) / 10) {
            value = lowest;
            continue; // still reading the digits, which change nothing now
        }
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    return value == lowest ? std::numeric_limits<std::int64_t>::max() : -value;
}

// The UTC calendar, for the case the local one cannot be read.
platform::LocalCalendar utcCalendar(std::int64_t seconds) {
    using namespace std::chrono;
    const sys_seconds moment{std::chrono::seconds(seconds)};
    const sys_days day = floor<days>(moment);
    const year_month_day date(day);
    const hh_mm_ss time(moment - day);
    return {static_cast<int>(date.year()),
            static_cast<int>(static_cast<unsigned>(date.month())),
            static_cast<int>(static_cast<unsigned>(date.day())),
            static_cast<int>(time.hours().count()),
            static_cast<int>(time.minutes().count()),
            static_cast<int>(time.seconds().count()),
            0};
}

platform::LocalCalendar shownCalendar(std::int64_t seconds) {
    seconds = std::clamp(seconds, firstShownSecond, lastShownSecond);
    platform::LocalCalendar calendar{};
    if (!platform::toLocalCalendar(seconds, calendar))
        return utcCalendar(seconds);
    // At the ends the zone's offset can carry the date into year 0 or 10000: the end of the
    // range is then taken in local time.
    std::int64_t moved = seconds;
    if (calendar.year < 1)
        moved = firstShownSecond - calendar.offsetSeconds;
    else if (calendar.year > 9999)
        moved = lastShownSecond - calendar.offsetSeconds;
    if (moved != seconds && !platform::toLocalCalendar(moved, calendar))
        return utcCalendar(seconds);
    return calendar;
}

// Replaces every placeholder with value, going on after each value put in, so that a value
// holding the placeholder is left as it is.
void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

} // namespace

std::string buildComponentList(const std::string& folder, const std::string& textVersion) {
    return guardAllocation(
        [&]() -> std::string {
            std::error_code error;
            std::vector<fs::directory_iterator> open;
            // The folder itself must be readable; below it a folder that is not is passed over.
            if (!folder.empty())
                open.emplace_back(fs::path(folder), error);
            const auto options = fs::directory_options::skip_permission_denied;
            if (folder.empty() || error) {
                QUILLAR_LOG_NULL("dirn");
                return {};
            }
            // The folders being walked, deepest last, each with the path its entries get;
            // walked without recursion, so that no depth of folders can exhaust the stack.
            std::vector<std::string> paths{folder};
            std::string list;
            while (!open.empty()) {
                fs::directory_iterator& entries = open.back();
                if (entries == fs::directory_iterator()) {
                    open.pop_back();
                    paths.pop_back();
                    continue;
                }
                const fs::directory_entry entry = *entries;
                entries.increment(error); // an entry that cannot be read ends that folder
                if (error)
                    entries = fs::directory_iterator();
                const std::string path = paths.back() + "/" + entry.path().filename().string();
                if (path.ends_with(displayNameSuffix) && !addComponent(list, path, textVersion))
                    return list;
                std::error_code typeError;
                if (list.empty() &&
                    entry.symlink_status(typeError).type() == fs::file_type::directory) {
                    fs::directory_iterator inner(fs::path(path), options, typeError);
                    if (!typeError) {
                        open.push_back(std::move(inner));
                        paths.push_back(path);
                    }
                }
            }
            return list;
        },
        std::string());
}

std::optional<CertDates> readCertFile(const std::string& path) {
    return guardAllocation(
        [&]() -> std::optional<CertDates> {
            const std::optional<std::string> text =
                platform::readFileStart(path, certFileRoom, true);
            if (!text) {
                logNormal("QuillarMonitor readCertFile: ", "Failed");
                return std::nullopt;
            }
            CertDates dates;
            std::size_t at = 0;
            dates.notBefore = nextLine(*text, at);
            dates.notAfter = nextLine(*text, at);
            logNormal("NotBefore: ", dates.notBefore.c_str());
            logNormal("NotAfter: ", dates.notAfter.c_str());
            return dates;
        },
        std::nullopt);
}

std::optional<CertDates> getCertDate(const std::string& copyPath) {
    return guardAllocation(
        [&]() -> std::optional<CertDates> {
            const std::string path = copyPath + "/certdate.txt";
            logNormal("QuillarMonitor getCertDate filepath: ", path.c_str());
            std::optional<CertDates> dates = readCertFile(path);
            if (dates) {
                logNormal("cNotBefore: ", dates->notBefore.c_str());
                logNormal("cNotAfter: ", dates->notAfter.c_str());
            }
            return dates;
        },
        std::nullopt);
}

std::string formatCertDate(const std::string& seconds, bool debugMode) {
    const platform::LocalCalendar c = shownCalendar(readSeconds(seconds));
    std::array<char, 96> text{};
    if (!debugMode) {
        std::snprintf(text.data(), text.size(), "%04d-%02d-%02d", c.year, c.month, c.day);
    } else {
        const long offset = c.offsetSeconds < 0 ? -c.offsetSeconds : c.offsetSeconds;
        std::snprintf(text.data(), text.size(), "%04d-%02d-%02d %02d:%02d:%02d (UTC%c%02ld%02ld)",
                      c.year, c.month, c.day, c.hour, c.minute, c.second,
                      c.offsetSeconds < 0 ? '-' : '+', offset / 3600, offset % 3600 / 60);
    }
    return guardAllocation([&] { return std::string(text.data()); }, std::string());
}

std::string fillAboutText(std::string aboutTemplate, const AboutValues& values) {
    return guardAllocation(
        [&] {
            replaceAll(aboutTemplate, "=QuillarName=", values.quillarName);
            replaceAll(aboutTemplate, "=ServerVersion=", values.serverVersion);
            replaceAll(aboutTemplate, "=MonitorVersion=", values.monitorVersion);
            replaceAll(aboutTemplate, "=Publisher=", values.publisher);
            replaceAll(aboutTemplate, "=ThisYear=", values.thisYear);
            replaceAll(aboutTemplate, "=CertNotBefore=", values.certNotBefore);
            replaceAll(aboutTemplate, "=CertNotAfter=", values.certNotAfter);
            replaceAll(aboutTemplate, "=InstallerVersion=", values.componentList);
            return std::move(aboutTemplate);
        },
        std::string());
}

} // namespace quillar::monitor
