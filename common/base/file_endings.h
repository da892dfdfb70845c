// The endings of program and library files on the system the programs are built for.
#pragma once

namespace quillar {

#ifdef _WIN32
inline constexpr const char* programSuffix = ".exe";
inline constexpr const char* librarySuffix = ".dll";
#else
inline constexpr const char* programSuffix = "";
inline constexpr const char* librarySuffix = ".so";
#endif

} // namespace quillar
