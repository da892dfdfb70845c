// Version comparison: parts split at "." or ",", compared as numbers where both are numbers.
#include "toolbox/version.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "log/log.h"
#include "toolbox/numbers.h"
#include "toolbox/text.h"

namespace quillar {

namespace {

// Versions are read into room for 511 characters; a longer text is cut there.
constexpr std::size_t versionRoom = 511;

// Orders two version texts part by part. compareVersion refuses null, versionParts normalises and
// splits each text, and compareParts walks the pairs from the left until one differs, using strict
// parsing to tell numbers from text. The result is -1, 0 or 1 for numeric order, 2 for parts that
// differ as text, 3 for unequal part counts, or a ResultCode.
std::vector<std::string> versionParts(const char* version) {
    std::string text(version, std::find(version, version + versionRoom, '\0'));
    std::erase(text, ' ');
    std::replace(text.begin(), text.end(), '.', ',');
    return splitText(text.c_str(), ",");
}

void logStringCompare(const std::string& partA, const std::string& partB) {
    logWarning("Version check: ", "String compare mode");
    logWarning(" - Version A: ", partA.c_str());
    logWarning(" - Version B: ", partB.c_str());
}

// "1.10.0" against "1.9.5" gives 1, because 10 exceeds 9 as a number. "1.2" against "1.2.0" gives
// 3 before a part is looked at.
int compareParts(const std::vector<std::string>& partsA, const std::vector<std::string>& partsB) {
    if (partsA.size() != partsB.size())
        return 3;
    const auto isEmpty = [](const std::string& part) { return part.empty(); };
    // Empty parts come from a leading, doubled or trailing separator, as in "1..2".
    if (std::any_of(partsA.begin(), partsA.end(), isEmpty) ||
        std::any_of(partsB.begin(), partsB.end(), isEmpty))
        return ResultCode::badParameter;
    for (std::size_t i = 0; i < partsA.size(); ++i) {
        const std::string& a = partsA[i];
        const std::string& b = partsB[i];
        const std::int32_t numberA = parseDecimal(a.c_str(), true);
        // The status belongs to the latest parse, so it is read before B is parsed. A number too
        // large for 32 bits also fails and is compared as text.
        if (lastParseFailed()) {
            logStringCompare(a, b);
            if (a != b)
                return 2;
            continue;
        }
        const std::int32_t numberB = parseDecimal(b.c_str(), true);
        if (lastParseFailed()) {
            if (a != b) {
                logStringCompare(a, b);
                return 2;
            }
            continue;
        }
        // Parts written differently can be equal here, such as "01" and "1"; the next pair then
        // decides.
        if (numberA != numberB)
            return numberA < numberB ? -1 : 1;
    }
    return 0;
}

} // namespace

int compareVersion(const char* versionA, const char* versionB) {
    if (versionA == nullptr) {
        QUILLAR_LOG_NULL("inputVersionA");
        return ResultCode::unreadable;
    }
    if (versionB == nullptr) {
        QUILLAR_LOG_NULL("inputVersionB");
        return ResultCode::unreadable;
    }
    return guardAllocation(
        [&] { return compareParts(versionParts(versionA), versionParts(versionB)); },
        ResultCode::unreadable);
}

} // namespace quillar
