// UTF-16 conversions, error texts, the user's security identifier and private security
// descriptors for the Windows files of the platform layer.
#include "platform/system/win32_support_win.h"

#include <aclapi.h>
#include <sddl.h>

#include <climits>
#include <vector>

namespace quillar::platform::win {

// Wraps Windows calls so that failure comes back as an empty or absent value, or as a Privacy
// answer, instead of an exception of its own. Text is converted in two passes, one to measure and
// one to fill. The process user's identifier is read from its token once and shared through
// identity(); the ownership tests, PrivateSecurity and filePrivacy all build on it.
// PrivateSecurity makes descriptors that admit that user alone, while filePrivacy judges the
// descriptor of an object that already exists.
std::optional<std::wstring> toWide(std::string_view utf8) {
    if (utf8.empty())
        return std::wstring();
    if (utf8.size() > static_cast<std::size_t>(INT_MAX))
        return std::nullopt;
    const int length = static_cast<int>(utf8.size());
    const int needed =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
    if (needed <= 0)
        return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide.data(),
                              needed) != needed)
        return std::nullopt;
    return wide;
}

// The checks come before the conversion because toWide accepts both cases: it turns empty text
// into an empty string and carries a zero byte through as an ordinary character.
std::optional<std::wstring> widePath(std::string_view utf8) {
    if (utf8.empty() || utf8.find('\0') != std::string_view::npos)
        return std::nullopt;
    return toWide(utf8);
}

std::string toUtf8(std::wstring_view wide) {
    // Empty input has to be caught here, since the conversion call treats a length of 0 as an
    // error. Text too long for an int also gives an empty string, so callers cannot tell that from
    // empty input.
    if (wide.empty() || wide.size() > static_cast<std::size_t>(INT_MAX))
        return {};
    const int length = static_cast<int>(wide.size());
    // Without an output buffer the call only measures. The length is given explicitly, so no
    // terminator is counted: one "é" is 1 unit in and 2 bytes out.
    const int needed =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return {};
    std::string text(static_cast<std::size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), needed, nullptr, nullptr);
    return text;
}

// Code 5 on an English system has the text "Access is denied." with a line end, and becomes
// "Access is denied (error 5)".
std::string errorText(DWORD code) {
    wchar_t* message = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address, so the parameter
    // is really a pointer to the pointer, hence the cast. IGNORE_INSERTS keeps placeholders such
    // as %1 from reading arguments that are not supplied.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = length > 0 ? toUtf8(std::wstring_view(message, length)) : std::string();
    if (message != nullptr)
        ::LocalFree(message);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty())
        text = "unknown error";
    return text + " (error " + std::to_string(code) + ")";
}

namespace {

// The user of the process whose handle this is, from its token; empty when it cannot be read.
std::vector<unsigned char> tokenUserSid(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token))
        return {};
    const UniqueHandle owned(token);
    // This first call is expected to fail; it is made for the size it reports. If that stays 0,
    // the test below ends the function before the buffer is used.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return {};
    const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (!::IsValidSid(user))
        return {};
    // The identifier lies inside the local buffer, so its bytes are copied out rather than its
    // address returned.
    const auto* first = static_cast<const unsigned char*>(user);
    return std::vector<unsigned char>(first, first + ::GetLengthSid(user));
}

// The binary and text forms of one identifier. Both are empty when the token cannot be read; if
// only the conversion fails, sid is filled and text is empty, so each user tests the form it
// needs.
struct UserIdentity {
    std::vector<unsigned char> sid;
    std::wstring text;

    UserIdentity() {
        sid = tokenUserSid(::GetCurrentProcess());
        if (sid.empty())
            return;
        wchar_t* converted = nullptr;
        if (::ConvertSidToStringSidW(sid.data(), &converted)) {
            text = converted;
            ::LocalFree(converted);
        }
    }
};

// The static is built on the first call, and the language makes that safe between threads. A
// failed reading is kept too: it is not tried again later in the process.
const UserIdentity& identity() {
    static const UserIdentity user;
    return user;
}

// A well-known account's identifier, made in the buffer.
PSID wellKnown(WELL_KNOWN_SID_TYPE type, unsigned char (&buffer)[SECURITY_MAX_SID_SIZE]) {
    DWORD size = sizeof buffer;
    // The result points into the caller's buffer and is valid only as long as that is; null means
    // the identifier could not be made.
    return ::CreateWellKnownSid(type, nullptr, buffer, &size) ? buffer : nullptr;
}

} // namespace

const std::wstring& userSidText() {
    return identity().text;
}

PSID userSid() {
    const UserIdentity& user = identity();
    // The pointer leads into the shared static object: callers must neither free it nor write
    // through it. The cast is there only because PSID is not const.
    return user.sid.empty() ? nullptr : const_cast<unsigned char*>(user.sid.data());
}

std::vector<unsigned char> processUserSid(DWORD processId) {
    if (processId == 0)
        return {};
    // Limited query access is enough to open the token for reading, and is granted for more
    // processes than full query access.
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process)
        return {};
    return tokenUserSid(process.get());
}

std::optional<std::uint32_t> lastSubAuthority(PSID sid) {
    if (sid == nullptr || !::IsValidSid(sid))
        return std::nullopt;
    const UCHAR parts = *::GetSidSubAuthorityCount(sid);
    if (parts == 0)
        return std::nullopt;
    // The index counts from 0. S-1-5-21-a-b-c-1001 has five sub-authorities (21, a, b, c, 1001),
    // so index 4 gives 1001. The test above keeps a count of 0 from wrapping round.
    return static_cast<std::uint32_t>(*::GetSidSubAuthority(sid, parts - 1u));
}

bool kernelObjectOwnedByUser(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                          nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    const PSID user = userSid();
    // The owner pointer leads into the descriptor, so the comparison must be done before
    // LocalFree. If this process's own user is unknown the answer is false.
    const bool ours = user != nullptr && owner != nullptr && ::EqualSid(owner, user);
    ::LocalFree(descriptor);
    return ours;
}

// Every failure leaves the descriptor null, which attributes() reports as null; the constructor
// itself gives no other sign.
PrivateSecurity::PrivateSecurity(Kind kind) {
    const std::wstring& sid = userSidText();
    if (sid.empty())
        return;
    // FA: all file rights; GA: all rights of the object (a mutex's, an event's). OICI: files
    // and folders made inside inherit the entry. P: nothing is inherited from the parent.
    const wchar_t* entry = kind == Kind::folder ? L"(A;OICI;FA;;;"
                           : kind == Kind::file ? L"(A;;FA;;;"
                                                : L"(A;;GA;;;";
    // For a file and user S it reads "O:SD:P(A;;FA;;;S)": owner S, a protected list, and one entry
    // allowing S everything.
    const std::wstring text = L"O:" + sid + L"D:P" + entry + sid + L")";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                &descriptor_, nullptr)) {
        descriptor_ = nullptr;
        return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

PrivateSecurity::~PrivateSecurity() {
    if (descriptor_ != nullptr)
        ::LocalFree(descriptor_);
}

bool interactiveWindowStation() {
    const HWINSTA station = ::GetProcessWindowStation();
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    return station != nullptr &&
           ::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed) &&
           (flags.dwFlags & WSF_VISIBLE) != 0;
}

Privacy filePrivacy(HANDLE file) {
    PSID owner = nullptr;
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(file, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                          &access, nullptr, &descriptor) != ERROR_SUCCESS)
        return Privacy::unknown;
    // Frees the descriptor on every return below. The owner and the access list point into it, so
    // it has to live until the function ends.
    struct Release {
        PSECURITY_DESCRIPTOR descriptor;
        ~Release() { ::LocalFree(descriptor); }
    } release{descriptor};

    const PSID user = userSid();
    if (user == nullptr || owner == nullptr || !::EqualSid(owner, user))
        return Privacy::notOwner;
    // No access list at all lets everybody in.
    if (access == nullptr)
        return Privacy::openToOthers;

    unsigned char systemBuffer[SECURITY_MAX_SID_SIZE];
    unsigned char administratorsBuffer[SECURITY_MAX_SID_SIZE];
    unsigned char ownerRightsBuffer[SECURITY_MAX_SID_SIZE];
    // An identifier that could not be made is null here and is passed over in the comparison,
    // which makes the answer stricter, not looser. The owner-rights identifier stands for the
    // object's owner, already shown above to be this user.
    const PSID trusted[] = {user, wellKnown(WinLocalSystemSid, systemBuffer),
                            wellKnown(WinBuiltinAdministratorsSid, administratorsBuffer),
                            wellKnown(WinCreatorOwnerRightsSid, ownerRightsBuffer)};
    for (DWORD index = 0; index < access->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(access, index, &entry))
            return Privacy::unknown;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue; // applies to what is made inside, not to this object
        switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
            // Both kinds have the mask and the identifier at the same places.
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            // An entry with no rights grants nothing, whoever it names. This continue goes on with
            // the loop, not the switch.
            if (allowed->Mask == 0)
                continue;
            // SidStart is only the first DWORD of the identifier, which runs on behind the
            // structure, so its address serves as the PSID.
            const PSID who = &allowed->SidStart;
            bool known = false;
            for (const PSID account : trusted)
                known = known || (account != nullptr && ::EqualSid(who, account));
            if (!known)
                return Privacy::openToOthers;
            break;
        }
        case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
        case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
            // Grants of a shape files do not use: nobody can say whom they let in.
            return Privacy::openToOthers;
        default:
            break; // denials, audits, labels and the like let nobody in
        }
    }
    return Privacy::privateToUser;
}

} // namespace quillar::platform::win
