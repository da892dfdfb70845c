// What the Windows platform tests share: the helper program beside them, private temporary
// folders, UTF-8 paths, and who an object's security lets in, read straight from the system.
#pragma once

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/folders.h"

namespace quillar::testing {

// The UTF-8 text of a path, as the platform layer takes it.
inline std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline std::filesystem::path fromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The helper program (platform_helper.cpp), which the build puts beside the tests.
inline std::string helperProgram() {
    return platform::executePath() + "\\quillar_platform_helper.exe";
}

// A new folder below the temporary folder, removed with the object.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("quillar-windows-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Whether the tests run under wine, which keeps access lists of files as Unix modes: it drops
// what modes cannot say, and gives new files its umask's modes instead of what their folder
// passes on.
inline bool underWine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

inline std::wstring sidText(PSID sid) {
    wchar_t* text = nullptr;
    if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text))
        return {};
    std::wstring result = text;
    ::LocalFree(text);
    return result;
}

// The text form of the security identifier of the user running the tests.
inline std::wstring ourSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const bool read = ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    ::CloseHandle(token);
    return read ? sidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) : std::wstring();
}

inline const std::wstring localSystem = L"S-1-5-18";
inline const std::wstring administrators = L"S-1-5-32-544";

// Who an object's security names as its owner and lets in: every account that an entry of its
// access list, applying to the object itself, grants some right.
struct Security {
    bool read = false;
    std::wstring owner;
    bool nullAccessList = false;
    std::vector<std::wstring> granted;

    // The owner is us and nobody but us, SYSTEM and the Administrators is let in.
    bool privateToUs() const {
        if (!read || owner != ourSid() || nullAccessList)
            return false;
        for (const std::wstring& account : granted)
            if (account != ourSid() && account != localSystem && account != administrators)
                return false;
        return true;
    }
};

inline Security securityOf(HANDLE object, SE_OBJECT_TYPE type) {
    Security security;
    PSID owner = nullptr;
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(object, type, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &owner, nullptr, &access, nullptr, &descriptor) != ERROR_SUCCESS)
        return security;
    security.read = true;
    security.owner = sidText(owner);
    security.nullAccessList = access == nullptr;
    for (DWORD index = 0; access != nullptr && index < access->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(access, index, &entry))
            continue;
        const auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if (allowed->Mask != 0)
            security.granted.push_back(sidText(&allowed->SidStart));
    }
    ::LocalFree(descriptor);
    return security;
}

inline Security securityOf(const std::filesystem::path& path) {
    const HANDLE file = ::CreateFileW(
        path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    Security security = securityOf(file, SE_FILE_OBJECT);
    ::CloseHandle(file);
    return security;
}

// Gives the file the access list of the text (SDDL), e.g. L"D:(A;;FA;;;<sid>)(A;;FR;;;WD)".
inline bool setAccessList(const std::filesystem::path& path, const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr))
        return false;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL access = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &access, &defaulted);
    std::wstring name = path.wstring();
    const bool set =
        ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, access, nullptr) == ERROR_SUCCESS;
    ::LocalFree(descriptor);
    return set;
}

} // namespace quillar::testing
