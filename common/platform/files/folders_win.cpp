// Folders on Windows: the program's module, the known folders, the user's temporary folder and
// folders made with an access list for the user alone.
#include "platform/files/folders.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

#include "base/product.h"
#include "platform/system/win32_support_win.h"

namespace quillar::platform {
namespace {

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

std::string environment(const wchar_t* name) {
    std::vector<wchar_t> value(256);
    for (;;) {
        const DWORD length =
            ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0)
            return {};
        if (length < value.size())
            return win::toUtf8(std::wstring_view(value.data(), length));
        value.resize(length);
    }
}

// The path without separators at its end, except the one of a drive's root ("C:\").
std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && isSeparator(path.back()) && !(path.size() == 3 && path[1] == ':'))
        path.pop_back();
    return path;
}

std::string knownFolder(REFKNOWNFOLDERID id) {
    wchar_t* path = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &path);
    std::string folder = SUCCEEDED(result) && path != nullptr ? win::toUtf8(path) : std::string();
    ::CoTaskMemFree(path);
    return withoutTrailingSeparators(folder);
}

std::string privateFolderOrEmpty(const std::string& path) {
    if (path.empty() || !makePrivateFolder(path))
        return {};
    return path;
}

// A real folder (no reparse point) that this user owns.
bool isOwnFolder(const std::string& path) {
    const std::optional<std::wstring> name = win::widePath(path);
    if (!name)
        return false;
    const win::UniqueHandle folder(::CreateFileW(
        name->c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!folder || !::GetFileInformationByHandle(folder.get(), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return false;
    const win::Privacy privacy = win::filePrivacy(folder.get());
    return privacy == win::Privacy::privateToUser || privacy == win::Privacy::openToOthers;
}

bool isFolder(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

} // namespace

std::string executableFile() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return {};
        if (length < buffer.size())
            return win::toUtf8(std::wstring_view(buffer.data(), length));
        buffer.resize(buffer.size() * 2);
    }
}

std::string executePath() {
    const std::string file = executableFile();
    const auto separator = file.find_last_of("\\/");
    if (separator == std::string::npos)
        return {};
    return file.substr(0, separator);
}

std::string copyPath(const std::string& name) {
    // The override names the data folder itself, so that tests and portable set-ups can move it.
    const std::string override = environment(L"QUILLAR_DATA_DIR");
    if (!override.empty())
        return privateFolderOrEmpty(withoutTrailingSeparators(override));
    const std::string base = knownFolder(FOLDERID_LocalAppData);
    if (base.empty())
        return {};
    return privateFolderOrEmpty(name.empty() ? base : base + "\\" + name);
}

std::string userTempPath() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH)
        return {};
    std::string folder = win::toUtf8(std::wstring_view(buffer, length));
    if (folder.empty() || !isSeparator(folder.back()))
        folder += '\\';
    return folder;
}

std::string ipcBasePath() {
    const std::string temp = userTempPath();
    if (temp.empty())
        return {};
    const std::string base = temp + productName;
    if (!makePrivateFolder(base) || !isOwnFolder(base))
        return {};
    return base;
}

std::string privateStatePath() {
    const std::string base = knownFolder(FOLDERID_LocalAppData);
    if (base.empty() || !makePrivateFolder(base + "\\" + productName))
        return {};
    return privateFolderOrEmpty(base + "\\" + productName + "\\State");
}

std::string systemConfigPath() {
    wchar_t buffer[MAX_PATH + 1];
    const UINT length = ::GetWindowsDirectoryW(buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH)
        return "C:\\Windows";
    return withoutTrailingSeparators(win::toUtf8(std::wstring_view(buffer, length)));
}

std::string homePath() {
    const std::string drive = environment(L"HOMEDRIVE");
    const std::string path = environment(L"HOMEPATH");
    if (!drive.empty() && !path.empty())
        return withoutTrailingSeparators(drive + path);
    return knownFolder(FOLDERID_Profile);
}

std::string desktopPath() {
    return knownFolder(FOLDERID_Desktop);
}

std::string userName() {
    wchar_t buffer[257];
    DWORD size = sizeof buffer / sizeof buffer[0];
    if (::GetUserNameW(buffer, &size) && size > 1)
        return win::toUtf8(std::wstring_view(buffer, size - 1));
    return environment(L"USERNAME");
}

bool makePrivateFolder(const std::string& path) {
    const std::optional<std::wstring> name = win::widePath(path);
    if (!name)
        return false;
    if (isFolder(*name))
        return true;
    win::PrivateSecurity security(win::PrivateSecurity::Kind::folder);
    if (security.attributes() == nullptr)
        return false;
    // Every missing folder on the way; the drive ("C:") and a share's name fail harmlessly.
    for (std::size_t at = name->find_first_of(L"\\/", 1); at != std::wstring::npos;
         at = name->find_first_of(L"\\/", at + 1)) {
        const std::wstring parent = name->substr(0, at);
        if (!parent.empty() && parent.back() != L':' && !isFolder(parent))
            ::CreateDirectoryW(parent.c_str(), security.attributes());
    }
    if (!::CreateDirectoryW(name->c_str(), security.attributes()) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    return isFolder(*name);
}

} // namespace quillar::platform
