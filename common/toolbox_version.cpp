// Version comparison: parts split at "." or ",", compared as numbers where both are numbers.
#include <algorithm>
#include <new>

#include "log.h"
#include "toolbox.h"

namespace quillar {

namespace {

// Versions are read into room for 511 characters; a longer text is cut there.
constexpr std::size_t versionRoom = 511;

// Blanks are dropped and both separators made alike, so "1. 2,0" and "1.2.0" give the same parts.
std::vector<std::string> versionParts(const char* version) {
    // The search stops at the terminating NUL, so a short text is not read beyond its end.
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

} // namespace

// The first differing part decides: "1.10" against "1.9" gives 1, because 10 is above 9 as a
// number. Exhausted memory returns the same status as a missing text.
int compareVersion(const char* inputVersionA, const char* inputVersionB) {
    if (inputVersionA == nullptr) {
        QUILLAR_LOG_NULL("inputVersionA");
        return statusNoInput;
    }
    if (inputVersionB == nullptr) {
        QUILLAR_LOG_NULL("inputVersionB");
        return statusNoInput;
    }
    try {
        const std::vector<std::string> partsA = versionParts(inputVersionA);
        const std::vector<std::string> partsB = versionParts(inputVersionB);
        // Counts are compared before contents, so "1.2" against "1.2.0" gives 3 although the
        // shared parts agree. The loop below relies on equal counts to use one index for both.
        if (partsA.size() != partsB.size()) {
            return 3;
        }
        const auto isEmpty = [](const std::string& part) { return part.empty(); };
        if (std::any_of(partsA.begin(), partsA.end(), isEmpty) ||
            std::any_of(partsB.begin(), partsB.end(), isEmpty)) {
            return statusEmptyPart;
        }
        for (std::size_t i = 0; i < partsA.size(); ++i) {
            const std::string& a = partsA[i];
            const std::string& b = partsB[i];
            const std::int32_t numberA = parseDecimal(a.c_str(), true);
            // Tells about the latest parse, so it must be asked before the other part is parsed.
            if (lastParseFailed()) {
                logStringCompare(a, b);
                // Equal texts do not end the comparison: "1.beta.3" against "1.beta.4" goes on to
                // the last part and gives -1.
                if (a != b) {
                    return 2;
                }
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
            if (numberA != numberB) {
                return numberA < numberB ? -1 : 1;
            }
        }
        return 0;
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        return statusNoInput;
    }
}

} // namespace quillar
