// Folders and files: where the program lives, the user's folders, and small text files. Paths
// are UTF-8.
#pragma once

#include <optional>
#include <string>

namespace quillar {

std::string getProgramFolder();
std::string getUserTempPath();
std::string getCopyPath(const char* name);
bool fileExists(const char* fileName);
std::optional<std::string> readTextFile(const char* path);
std::string readCertText(const char* path, bool& ok);
bool writeTextFile(const char* path, const char* text);
bool appendCertHeader(const char* text);
bool copyFile(const char* source, const char* target);

} // namespace quillar
