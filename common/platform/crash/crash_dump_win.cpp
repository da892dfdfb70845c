// Crash dumps on Windows: the dump folder and its files through kernel handles, and minidumps
// written by the system's dump library (MiniDumpWriteDump).
//
// The folder stays open while the dump is made, without sharing its deletion, so that it can be
// neither renamed nor removed meanwhile; its files are named through the path of that open
// folder. The buffers are static, as on Linux: one crash per process.
#include "platform/crash/crash_dump.h"

#include <windows.h>

#include <dbghelp.h>

#include <atomic>
#include <cstring>

#include "platform/system/win32_support_win.h"

namespace quillar::platform::crash {

namespace {

// Paths up to the longest a wide-character call takes ("\\?\" paths of 32767 characters).
constexpr DWORD maxPath = 32768;

wchar_t folderPath[maxPath];
wchar_t filePath[maxPath + 260];
alignas(8) unsigned char directoryBuffer[64 * 1024];
char nameBuffer[4 * 260];

using MiniDumpWriteDumpFunction = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                                PMINIDUMP_EXCEPTION_INFORMATION,
                                                PMINIDUMP_USER_STREAM_INFORMATION,
                                                PMINIDUMP_CALLBACK_INFORMATION);
std::atomic<MiniDumpWriteDumpFunction> minidumpWriter{nullptr};

HANDLE handleOf(FileHandle file) noexcept {
    return reinterpret_cast<HANDLE>(file);
}

// The UTF-16 form of the UTF-8 text into the buffer, ended by a zero; false when it is invalid
// or does not fit.
bool toWide(const char* text, wchar_t* to, int capacity) noexcept {
    const int length = static_cast<int>(std::strlen(text));
    if (length == 0)
        return false;
    const int written =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, to, capacity - 1);
    if (written <= 0)
        return false;
    to[written] = L'\0';
    return true;
}

// "<the open folder's path>\<name>" in filePath; null when it cannot be made. A name with a
// separator (or "." and "..") would name a file elsewhere, and is refused.
const wchar_t* pathIn(FileHandle folder, const char* name) noexcept {
    if (std::strpbrk(name, "\\/:") != nullptr || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0)
        return nullptr;
    const DWORD length = ::GetFinalPathNameByHandleW(handleOf(folder), filePath, maxPath,
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= maxPath)
        return nullptr;
    DWORD at = length;
    if (filePath[at - 1] != L'\\')
        filePath[at++] = L'\\';
    if (!toWide(name, filePath + at, static_cast<int>(sizeof filePath / sizeof(wchar_t) - at)))
        return nullptr;
    return filePath;
}

MiniDumpWriteDumpFunction loadWriter() noexcept {
    if (const MiniDumpWriteDumpFunction loaded = minidumpWriter.load(); loaded != nullptr)
        return loaded;
    // From the system folder by its full path: never a file of that name beside the program.
    wchar_t path[MAX_PATH + 16];
    const UINT length = ::GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    std::memcpy(path + length, L"\\dbghelp.dll", sizeof L"\\dbghelp.dll");
    // Kept loaded to the end of the process: a crash may come at any time.
    const HMODULE library = ::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const auto writer = win::procedure<MiniDumpWriteDumpFunction>(library, "MiniDumpWriteDump");
    minidumpWriter.store(writer);
    return writer;
}

} // namespace

FileHandle openPrivateFolder(const char* path) noexcept {
    if (path == nullptr || !toWide(path, folderPath, maxPath))
        return -1;
    // No sharing of deletion: the folder cannot be renamed or removed while it is open.
    const HANDLE folder = ::CreateFileW(
        folderPath, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return -1;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(folder, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        win::filePrivacy(folder) != win::Privacy::privateToUser) {
        ::CloseHandle(folder);
        return -1;
    }
    return reinterpret_cast<FileHandle>(folder);
}

bool forEachRegularFile(FileHandle folder, NameVisitor visit, void* context) noexcept {
    // The first call reads from the folder's start, the later ones go on from there.
    FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(handleOf(folder), kind, directoryBuffer,
                                            sizeof directoryBuffer))
            return ::GetLastError() == ERROR_NO_MORE_FILES;
        kind = FileFullDirectoryInfo;
        for (std::size_t at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(directoryBuffer + at);
            const bool regular =
                (entry->FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                          FILE_ATTRIBUTE_DEVICE)) == 0;
            const int length = static_cast<int>(entry->FileNameLength / sizeof(wchar_t));
            // A name that is no valid UTF-16, or too long for the buffer, is left out.
            const int written =
                regular
                    ? ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, entry->FileName, length,
                                            nameBuffer, sizeof nameBuffer - 1, nullptr, nullptr)
                    : 0;
            if (written > 0) {
                nameBuffer[written] = '\0';
                visit(nameBuffer, context);
            }
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
}

bool removeFile(FileHandle folder, const char* name) noexcept {
    const wchar_t* path = pathIn(folder, name);
    if (path == nullptr)
        return false;
    return ::DeleteFileW(path) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

FileHandle createFile(FileHandle folder, const char* name) noexcept {
    const wchar_t* path = pathIn(folder, name);
    if (path == nullptr)
        return -1;
    // The old file's name goes first, so that a second name it may have keeps its content.
    if (!::DeleteFileW(path) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        return -1;
    win::PrivateSecurity security(win::PrivateSecurity::Kind::file);
    if (security.attributes() == nullptr)
        return -1;
    // Shared with nobody while it is written.
    const HANDLE file =
        ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<FileHandle>(file);
}

void closeFile(FileHandle file) noexcept {
    if (file != -1 && file != 0)
        ::CloseHandle(handleOf(file));
}

std::int64_t secondsSinceEpoch() noexcept {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // 100-nanosecond ticks since 1601-01-01.
    constexpr std::uint64_t ticksTo1970 = 116444736000000000ULL;
    return ticks < ticksTo1970 ? 0 : static_cast<std::int64_t>((ticks - ticksTo1970) / 10000000);
}

void pauseMilliseconds(unsigned milliseconds) noexcept {
    ::Sleep(milliseconds);
}

void writeMessage(const char* text) noexcept {
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    ::WriteFile(error, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
    ::WriteFile(error, "\r\n", 2, &written, nullptr);
}

bool loadMinidumpWriter() noexcept {
    // The user's identity, which the folder's check reads, is read now as well.
    win::userSid();
    return loadWriter() != nullptr;
}

bool writeMinidump(FileHandle file, const CrashContext& context) noexcept {
    const MiniDumpWriteDumpFunction write = loadWriter();
    if (write == nullptr || file == -1)
        return false;
    const auto* pointers = static_cast<const EXCEPTION_POINTERS*>(context.threadState);
    MINIDUMP_EXCEPTION_INFORMATION exception{};
    exception.ThreadId = context.thread != 0 ? context.thread : ::GetCurrentThreadId();
    exception.ExceptionPointers = const_cast<EXCEPTION_POINTERS*>(pointers);
    exception.ClientPointers = FALSE;
    // Every thread's stack and state; no heap, no data sections.
    const auto type = static_cast<MINIDUMP_TYPE>(MiniDumpNormal | MiniDumpWithThreadInfo);
    return write(::GetCurrentProcess(), ::GetCurrentProcessId(), handleOf(file), type,
                 pointers != nullptr ? &exception : nullptr, nullptr, nullptr) &&
           ::FlushFileBuffers(handleOf(file));
}

} // namespace quillar::platform::crash
