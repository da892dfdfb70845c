// The programs' shared tool box: texts, numbers, encodings, versions, files, processes, mutexes.
// Texts that may be missing come in as (nullable) pointers; a missing one writes the
// null-parameter warning and gives the operation's failure value. Results are owned values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/named_mutex.h"

namespace quillar {

// Result codes of the tool box.
inline constexpr int statusNoInput = 61001;
inline constexpr int statusNotANumber = 61003;
inline constexpr int statusMissing = 61004;
inline constexpr int statusEmptyPart = 61005;

// Texts.
std::optional<std::string> dupText(const char* text);
std::optional<std::string> toLowerCopy(const char* input);
// The bytes from start up to end (excluded), bounded by the text's end.
std::optional<std::string> subText(const char* text, std::size_t start, std::size_t end);
std::optional<std::string> replaceAll(const char* text, const char* search,
                                      const char* replacement);
bool startsWith(const char* prefix, const char* mainText);
std::vector<std::string> splitText(const char* text, const char* separator);
std::optional<std::string> rightAlign16(const char* mainText);
bool endsWithDisplayName(const char* text);

// Numbers. The status of the calling thread's last parse: 0, 61003 or 61004.
std::int32_t parseDecimal(const char* text, bool strict);
std::int32_t parseHex(const char* text);
int lastParseStatus();
bool lastParseFailed();

// Encodings. The UTF conversions are exact and refuse invalid input; an empty wide text also
// gives nothing, an empty UTF-8 text an empty wide one.
std::optional<std::u16string> utf8ToWide(const char* text);
std::optional<std::string> wideToUtf8(const char16_t* text);
std::optional<std::string> base64EncodeText(const char* input);
std::string base64Encode(const void* data, std::size_t length);
// Decodes the leading run of Base64 characters (after undoing %2B, %2F, %3D); any bytes.
std::optional<std::string> base64DecodeText(const char* input);
// Length / 2 bytes; a last odd character is ignored, a non-hex character counts as 0.
std::optional<std::vector<std::uint8_t>> hexToBytes(const char* input);
// The value of the key (letter case ignored) in a flat JSON object; \" in it becomes ".
std::optional<std::string> getJsonValue(const char* inputJSONObj, const char* key);

// Version comparison: 0 equal, -1 first lower, 1 first higher, 2 differing as text,
// 3 different number of parts, 61001 missing input, 61005 an empty part.
int compareVersion(const char* inputVersionA, const char* inputVersionB);

// Randomness and time.
bool randomBytes(void* buffer, std::size_t count);
std::string makeRunId();
std::string timeText();

// Folders and files (paths are UTF-8).
std::string getProgramFolder();
std::string getUserTempPath();
std::string getCopyPath(const char* name);
bool fileExists(const char* inputFileName);
std::optional<std::string> readTextFile(const char* path);
std::string readCertText(const char* path, bool& ok);
bool writeTextFile(const char* path, const char* text);
bool appendCertHeader(const char* text);
bool copyFile(const char* source, const char* target);

// Commands and processes.
// Exit code of the command (through /bin/sh -c with throughInterpreter); 1 for a missing
// command, -1 when it could not be started.
int runCommand(const char* command, bool throughInterpreter);
void runHiddenNoWait(const char* inputCommand);
void startWorkerHidden();
int runElevated(const char* programPath);
bool isProcessRunning(const char* processName);
// Ends every program of that name: asks it first, then kills it; true when none runs afterwards.
bool killProcess(const char* tag, const char* inputTo);
void selfDelete();

// Named mutexes.
using MutexHandle = std::unique_ptr<platform::NamedMutex>;
MutexHandle lockNamedMutex(const char* inputMutexLock, int timeoutMs);
void releaseNamedMutex(MutexHandle handle);
// True only when another holder has the mutex right now (a facility that fails is not a holder).
bool isNamedMutexHeld(const char* inputMutexLock);

} // namespace quillar
