// What the Windows files of the platform layer share: UTF-8 and UTF-16 at the boundary of the
// wide-character calls, handle ownership, the system's error texts, the user's security
// identifier and security descriptors that let the user alone in. Private to those files.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillar::platform::win {

// The UTF-16 form of UTF-8 text; nothing for invalid UTF-8 (a path must never name another
// file than the one meant).
std::optional<std::wstring> toWide(std::string_view utf8);
// A path for the wide-character calls; nothing for an empty path, invalid UTF-8 or a zero byte
// (which would end the name early and name another file).
std::optional<std::wstring> widePath(std::string_view utf8);
// The UTF-8 form of UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::wstring_view wide);

// The system's text for an error code, without the line end, followed by " (error <code>)".
std::string errorText(DWORD code);

// An export of a loaded module as the function type it has; null when it is missing. (A
// copy of the address: casts between function types are what the compiler warns about.)
template <typename Function> Function procedure(HMODULE module, const char* name) {
    static_assert(sizeof(Function) == sizeof(FARPROC), "a function address");
    const FARPROC found = module != nullptr ? ::GetProcAddress(module, name) : nullptr;
    Function function = nullptr;
    std::memcpy(&function, &found, sizeof function);
    return function;
}

// Ownership of a kernel handle: closed exactly once, when its owner goes. Both null and
// INVALID_HANDLE_VALUE count as no handle.
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const noexcept { return handle_; }
    explicit operator bool() const noexcept {
        return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
    }
    void reset(HANDLE handle = nullptr) noexcept {
        if (*this)
            ::CloseHandle(handle_);
        handle_ = handle;
    }
    HANDLE release() noexcept { return std::exchange(handle_, nullptr); }

  private:
    HANDLE handle_ = nullptr;
};

// The security identifier of the user this process runs as (its token's user), in its text
// form ("S-1-5-21-..."), and in binary form; empty when the token cannot be read. Read once.
const std::wstring& userSidText();
PSID userSid();

// The security identifier of the user another process runs as, read from its token; empty when
// the process cannot be opened or its token read (it cannot be named).
std::vector<unsigned char> processUserSid(DWORD processId);
// The last number of a security identifier (for a user: its relative id); nothing when the
// identifier is invalid or has no numbers.
std::optional<std::uint32_t> lastSubAuthority(PSID sid);
// Whether a kernel object (a mutex, an event, a section) is owned by this user, so that one
// made first by somebody else under our name is never taken for ours.
bool kernelObjectOwnedByUser(HANDLE object);

// A security descriptor whose owner is this user and whose access list, protected from what
// the parent folder would hand down, lets this user alone in (full access). For a folder the
// entry is inherited by everything created inside it.
class PrivateSecurity {
  public:
    enum class Kind { file, folder, kernelObject };
    explicit PrivateSecurity(Kind kind);
    ~PrivateSecurity();
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;

    // For the create calls; null when the descriptor could not be made (the caller then fails
    // rather than create something others may open).
    SECURITY_ATTRIBUTES* attributes() noexcept { return descriptor_ ? &attributes_ : nullptr; }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// Whether this process's window station has a display (a user's desktop); a service's has
// none, so none of its windows is ever seen nor any key pressed on it.
bool interactiveWindowStation();

// Whether the open file's (or folder's) owner is this user and its access list lets nobody in
// but this user, SYSTEM and the Administrators: no null list, and no entry that grants any
// right to another account. Entries that only pass on to children, deny, audit or label do not
// count. unknown when the security information cannot be read.
enum class Privacy { privateToUser, notOwner, openToOthers, unknown };
Privacy filePrivacy(HANDLE file);

} // namespace quillar::platform::win
