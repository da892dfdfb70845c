// The uninstallers' modes: whether any component is left after one was removed, and the
// removal of one file with the folders it leaves empty.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillar::worker {

// Names of the uninstaller's processes whose end the modes wait for.
inline constexpr const char* uninstallerProcess = "Au_.exe";
inline constexpr const char* uninstallerCopyProcess = "Un_A.exe";
// Components' libraries.
#ifdef _WIN32
inline constexpr const char* libraryPattern = "*.dll";
#else
inline constexpr const char* libraryPattern = "*.so";
#endif

// Every file below the root whose name matches the pattern ("*" or "*<suffix>"), descending only
// into folders whose names match it too. Nothing when a folder cannot be read or a folder holds no
// match at all (the log says which).
std::optional<std::vector<std::string>> listFiles(const std::string& root,
                                                  const std::string& pattern);

// "-uninstalldetect <uninstaller> <second argument>": the exit code (parameterError for a
// wrong number of arguments); sets selfDelete unless the arguments were wrong.
int uninstallDetect(const std::string& commandLine, const std::string& logPrefix, bool& selfDelete);

// "-delete <path>": removes the file (or the empty folder) and then each folder above it that it
// leaves empty; never the file system's root, the home folder or a folder above it.
void deletePath(const std::string& commandLine, const std::string& runId, bool& selfDelete);

} // namespace quillar::worker
