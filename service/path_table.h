// Which component libraries a page may have loaded: the build's path table and the name rules.
#pragma once

#include <span>
#include <string>

#include <quillar/jsonmap.h>

namespace quillar::service {

// "LibDir" and "ComName" are cut to this many bytes before their clean-up.
inline constexpr std::size_t componentNameLimit = 63;

struct PathRow {
    const char* pathId;        // 32 upper-case hexadecimal digits
    const char* libraryFolder; // folder under the execute path
    const char* componentName; // library file name without ".so"
};

// The rows of this build, in search order.
std::span<const PathRow> pathTable();

// Removes < > : " / \ | ? * ; & $ ` and ' ; a result of exactly ".." becomes empty.
std::string cleanName(const std::string& text);

struct Component {
    std::string libraryFolder;
    std::string componentName;
};

// The component a request that creates a session names, by "PathID" or by "LibDir" and
// "ComName"; 0, or ResultCode::outOfPathTable when it is not in the table or a name is empty.
int resolveComponent(const JsonMap* request, Component& component);

} // namespace quillar::service
