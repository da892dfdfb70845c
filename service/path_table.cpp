// The build's path table of components and the name rules of a request.
#include "path_table.h"

#include "base/result_code.h"
#include "log/log.h"
#include "json/jsonmap.h"

namespace quillar::service {
namespace {

// Build-time data: the components this delivery may load.
constexpr PathRow shippedRows[] = {
    {"7E3A1C5B9D2F4E60A8B1C3D5E7F90214", "QuillarDemo", "QuillarDemo"},
    {"3C9E51A7D20B4F8E96A1C4D7B3E58F21", "QuillarSign", "QuillarSign"},
#ifdef QUILLAR_TEST_ADAPTERS
    // The adapters of the test build, one per way an adapter can fail, one that opens windows
    // during its call, one that crashes and one whose call waits until it is cancelled.
    {"5D0C2B9A8E7F41C6B3A29D8E7F6C5B41", "QuillarTest", "NoEntry"},
    {"5D0C2B9A8E7F41C6B3A29D8E7F6C5B42", "QuillarTest", "UnlockRefused"},
    {"5D0C2B9A8E7F41C6B3A29D8E7F6C5B43", "QuillarTest", "EmptyVersion"},
    {"5D0C2B9A8E7F41C6B3A29D8E7F6C5B44", "QuillarTest", "VersionError"},
    {"5D0C2B9A8E7F41C6B3A29D8E7F6C5B45", "QuillarTest", "OnlyCallMethod"},
    {"5D0C2B9A8E7F41C6B3A29D8E7F6C5B46", "QuillarTest", "Windows"},
    {"5D0C2B9A8E7F41C6B3A29D8E7F6C5B47", "QuillarTest", "Crash"},
    {"5D0C2B9A8E7F41C6B3A29D8E7F6C5B48", "QuillarTest", "Waits"},
#endif
};

constexpr std::string_view removedCharacters = "<>:\"/\\|?*;&$`'";

bool sameNoCase(const std::string& left, const char* right) {
    return compareJsonKeys(left.c_str(), right) == 0;
}

// Writes three warning lines per compared row. A request for the second row by its names therefore
// logs a "Fail" for the first row before its own "Success".
void logRow(const char* outcome, const PathRow& row) {
    logWarning("Path table compare: ", outcome);
    logWarning("Lib: ", row.libraryFolder);
    logWarning("Component: ", row.componentName);
}

} // namespace

// The span points into a constant array of static lifetime, so callers may keep it and the row
// pointers.
std::span<const PathRow> pathTable() {
    return shippedRows;
}

// The test for ".." comes after the removal, so that text which only turns into ".." is caught as
// well: "./." loses its slash, becomes ".." and ends up empty.
std::string cleanName(const std::string& text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (const char c : text)
        if (removedCharacters.find(c) == std::string_view::npos)
            cleaned.push_back(c);
    return cleaned == ".." ? std::string() : cleaned;
}

// A non-empty "PathID" decides alone: the names are then not compared, and an unknown id is
// rejected without falling back to them. On a rejection the component still holds the cleaned
// names from the request, so the caller must check the result before using it.
int resolveComponent(const JsonMap* request, Component& component) {
    const std::string pathId = getJsonMapValue(request, "PathID").value_or("");
    // A missing key counts as an empty name. The cut comes before the clean-up, so removed
    // characters use up the limit: 70 bytes with 3 removable ones among the first 63 leave 60.
    component.libraryFolder =
        cleanName(getJsonMapValue(request, "LibDir").value_or("").substr(0, componentNameLimit));
    component.componentName =
        cleanName(getJsonMapValue(request, "ComName").value_or("").substr(0, componentNameLimit));
    logNormal("Adapter folder: ", component.libraryFolder.c_str());
    logNormal("Adapter name: ", component.componentName.c_str());

    bool found = false;
    if (!pathId.empty()) {
        logNormal("Path id mode: ", "Active");
        for (const PathRow& row : pathTable()) {
            if (sameNoCase(pathId, row.pathId)) {
                // The row's names replace whatever the request sent beside its id.
                component.libraryFolder = row.libraryFolder;
                component.componentName = row.componentName;
                found = true;
                break;
            }
        }
    } else {
        logNormal("Path id check location mode: ", "Active");
        for (const PathRow& row : pathTable()) {
            // Both names must match within the same row; a folder from one row with a component
            // from another is refused.
            if (sameNoCase(component.libraryFolder, row.libraryFolder) &&
                sameNoCase(component.componentName, row.componentName)) {
                logRow("Success", row);
                // The file system tells letter case apart: load the row's spelling.
                component.libraryFolder = row.libraryFolder;
                component.componentName = row.componentName;
                found = true;
                break;
            }
            logRow("Fail", row);
        }
    }
    // Both modes meet here, so a component is accepted only if a row matched, and what is loaded
    // then carries the row's names rather than the request's.
    if (!found) {
        logNormal("Out of path table connection: ", "Reject");
        return ResultCode::outOfPathTable;
    }
    if (component.libraryFolder.empty() || component.componentName.empty()) {
        logNormal("No path information connection: ", "Reject");
        return ResultCode::outOfPathTable;
    }
    return 0;
}

} // namespace quillar::service
