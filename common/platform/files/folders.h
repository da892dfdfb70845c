// Where the programs find themselves, their data and the user's private folders.
#pragma once

#include <string>

namespace quillar::platform {

// Folder of the running program's own file (no trailing separator).
std::string executePath();

// Full path of the running program's own file.
std::string executableFile();

// Per-user data folder: $QUILLAR_DATA_DIR, else ${XDG_DATA_HOME:-$HOME/.local/share}/<name>,
// created mode 0700. An empty name gives the folder that would hold it. Empty on failure.
std::string copyPath(const std::string& name);

// The user's private temporary folder, ending with "/": $XDG_RUNTIME_DIR/ when set, else
// /tmp/KORVENTAQuillar-<uid>/ (created 0700, refused unless owned by the user with mode 0700).
// Empty on failure.
std::string userTempPath();

// Base folder of the inter-process facilities: <userTempPath>KORVENTAQuillar, created 0700.
// Empty on failure.
std::string ipcBasePath();

// Private per-user folder for files the programs keep for themselves (default log file, dumps):
// ${XDG_STATE_HOME:-$HOME/.local/state}/KORVENTAQuillar, created 0700. Empty on failure.
std::string privateStatePath();

// The system's configuration folder (/etc).
std::string systemConfigPath();

// The user's home folder ($HOME, else the password database). Empty when unknown.
std::string homePath();

// The user's desktop folder (XDG_DESKTOP_DIR of ~/.config/user-dirs.dirs, else ~/Desktop).
std::string desktopPath();

// Name of the user running the program. Empty when unknown.
std::string userName();

// Separator between folder and file names.
#ifdef _WIN32
inline constexpr char pathSeparator = '\\';
#else
inline constexpr char pathSeparator = '/';
#endif

// Creates a folder (and its parents) with mode 0700 when missing. True when it exists afterwards.
bool makePrivateFolder(const std::string& path);

// On Windows (paths in UTF-8, folders without a trailing "\" unless said otherwise):
//   executePath        the folder of GetModuleFileNameW's file, without its last "\"
//   copyPath           $QUILLAR_DATA_DIR when set, else <local app data>\<name> (the known folder
//                      FOLDERID_LocalAppData), created with an access list for the user alone
//   userTempPath       GetTempPathW's folder, ending with "\"
//   ipcBasePath        <userTempPath>KORVENTAQuillar, created for the user alone, refused unless
//                      the user owns it
//   privateStatePath   <local app data>\KORVENTAQuillar\State, created for the user alone
//   systemConfigPath   the Windows folder (GetWindowsDirectoryW)
//   homePath           %HOMEDRIVE%%HOMEPATH%, else the profile folder (FOLDERID_Profile)
//   desktopPath        the known folder FOLDERID_Desktop
//   userName           GetUserNameW's name, else %USERNAME%
//   makePrivateFolder  folders it makes (parents too) get an access list, not inherited from
//                      above, that lets the user alone in and is passed on to what they hold

} // namespace quillar::platform
